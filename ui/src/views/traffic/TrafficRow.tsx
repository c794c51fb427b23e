import { Component } from "preact";
import { formatBytes, formatCount } from "../../format";
import type { RuleTarget } from "../../types";

export interface TrafficRowProps {
  /** The row's place in the whole table, counted from 0 below the heading row. */
  index: number;
  domain: string;
  requests: number;
  bytes: number;
  onRoute: (domain: string, target: RuleTarget) => void;
}

/**
 * One domain of the table. Every poll hands in a fresh list, and with thousands of domains only
 * a few counts move between polls, so a row renders again only when its own figures or its
 * place change.
 */
export class TrafficRow extends Component<TrafficRowProps> {
  override shouldComponentUpdate(next: TrafficRowProps): boolean {
    const now = this.props;
    return (
      next.index !== now.index ||
      next.domain !== now.domain ||
      next.requests !== now.requests ||
      next.bytes !== now.bytes ||
      next.onRoute !== now.onRoute
    );
  }

  override render() {
    const { index, domain, requests, bytes, onRoute } = this.props;
    return (
      <tr data-domain={domain} aria-rowindex={index + 2}>
        <td class="domain-cell" title={domain}>
          <span>{domain}</span>
        </td>
        <td class="num">{formatCount(requests)}</td>
        <td class="num">{formatBytes(bytes)}</td>
        <td class="route">
          <span style={{ display: "inline-flex", gap: "var(--space-2)" }}>
            <button type="button" class="btn btn-secondary btn-small" onClick={() => onRoute(domain, "direct")}>
              Direct
            </button>
            <button type="button" class="btn btn-secondary btn-small" onClick={() => onRoute(domain, "proxy")}>
              Proxy
            </button>
          </span>
        </td>
      </tr>
    );
  }
}
