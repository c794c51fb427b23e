import { fireEvent, render, screen, within } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { advance, waitingProgram, withFakeProgram } from "../../test/fakeProgram";
import type { DomainTraffic, TrafficSnapshot } from "../../types";
import { TrafficRow } from "./TrafficRow";
import { TrafficView } from "./TrafficView";
import { overscanRows } from "./windowing";

const program = withFakeProgram(waitingProgram);

/** A snapshot of [domain, requests, bytes] entries, with their totals. */
const snapshotOf = (...entries: Array<[string, number, number]>): TrafficSnapshot => {
  const domains: DomainTraffic[] = entries.map(([domain, requests, bytes]) => ({ domain, requests, bytes }));
  return {
    domains,
    totalRequests: domains.reduce((sum, d) => sum + d.requests, 0),
    totalBytes: domains.reduce((sum, d) => sum + d.bytes, 0),
  };
};

const threeDomains = snapshotOf(
  ["a.example.com", 3, 3000],
  ["b.example.com", 2, 2000],
  ["c.example.com", 1, 1000],
);

const row = (domain: string) => {
  const found = document.querySelector<HTMLTableRowElement>(`tr[data-domain="${domain}"]`);
  if (!found) throw new Error(`no row for ${domain}`);
  return found;
};

const notice = () => document.querySelector(".notice.accent")?.textContent ?? null;

async function mountWith(snapshot: TrafficSnapshot) {
  render(<TrafficView />);
  await program().answerOldest("traffic_snapshot", snapshot);
}

describe("polling", () => {
  it("asks at mount, then every second, and stops when the view goes", async () => {
    const view = render(<TrafficView />);
    expect(program().named("traffic_snapshot")).toHaveLength(1);
    await advance(999);
    expect(program().named("traffic_snapshot")).toHaveLength(1);
    await advance(1);
    expect(program().named("traffic_snapshot")).toHaveLength(2);
    await advance(2000);
    expect(program().named("traffic_snapshot")).toHaveLength(4);

    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    await advance(5000);
    expect(program().named("traffic_snapshot")).toHaveLength(4);
  });

  it("keeps the last table when a poll is refused", async () => {
    await mountWith(threeDomains);
    await advance(1000);
    await program().refuseOldest("traffic_snapshot", "relay gone");
    expect(document.querySelectorAll("tbody tr")).toHaveLength(3);
  });
});

describe("what the view shows", () => {
  it("shows the hint and zero totals before any traffic", async () => {
    await mountWith(snapshotOf());
    expect(screen.getByText(/^No proxied traffic yet\./)).toBeTruthy();
    expect(screen.getByText("0 conns")).toBeTruthy();
    expect(screen.getByText("0 B")).toBeTruthy();
    expect(document.querySelector("table")).toBeNull();
  });

  it("lists the domains in the answer's order with grouped counts and byte sizes", async () => {
    await mountWith({
      domains: [
        { domain: "video.example.net", requests: 1234, bytes: 5 * 1024 * 1024 },
        { domain: "a.example.com", requests: 7, bytes: 512 },
      ],
      totalRequests: 1234567,
      totalBytes: 1536,
    });
    expect(screen.getByText("1,234,567 conns")).toBeTruthy();
    expect(screen.getByText("1.50 KB")).toBeTruthy();

    const heads = [...document.querySelectorAll(".traffic-table th")].map((th) => th.textContent);
    expect(heads).toEqual(["Domain", "Conns", "Bytes", "Route"]);
    const rows = [...document.querySelectorAll<HTMLTableRowElement>("tbody tr")];
    expect(rows.map((r) => r.dataset.domain)).toEqual(["video.example.net", "a.example.com"]);
    expect([...rows[0]!.cells].slice(0, 3).map((cell) => cell.textContent)).toEqual([
      "video.example.net",
      "1,234",
      "5.00 MB",
    ]);
    const domainCell = row("video.example.net").querySelector(".domain-cell");
    expect(domainCell?.getAttribute("title")).toBe("video.example.net");
  });
});

describe("routing a domain", () => {
  it.each([
    ["Direct", "direct", "b.example.com → direct. Relaunch Chrome from Status to apply."],
    ["Proxy", "proxy", "b.example.com → proxied. Relaunch Chrome from Status to apply."],
  ])("%s sends quick_rule and shows the notice for four seconds", async (button, target, text) => {
    await mountWith(threeDomains);
    fireEvent.click(within(row("b.example.com")).getByRole("button", { name: button }));
    expect(program().argsOf("quick_rule")).toEqual([{ domain: "b.example.com", target }]);
    expect(notice()).toBeNull();

    await program().answerOldest("quick_rule", null);
    expect(notice()).toBe(text);
    expect(document.querySelectorAll("tbody tr")).toHaveLength(3);
    await advance(3999);
    expect(notice()).toBe(text);
    await advance(1);
    expect(notice()).toBeNull();
  });

  it("lets the first route's timer clear a second notice early", async () => {
    await mountWith(threeDomains);
    fireEvent.click(within(row("a.example.com")).getByRole("button", { name: "Proxy" }));
    await program().answerOldest("quick_rule", null);
    await advance(3000);
    fireEvent.click(within(row("c.example.com")).getByRole("button", { name: "Direct" }));
    await program().answerOldest("quick_rule", null);
    expect(notice()).toBe("c.example.com → direct. Relaunch Chrome from Status to apply.");

    await advance(1000);
    expect(notice()).toBeNull();
  });

  it("shows nothing when quick_rule is refused", async () => {
    await mountWith(threeDomains);
    fireEvent.click(within(row("a.example.com")).getByRole("button", { name: "Proxy" }));
    await program().refuseOldest("quick_rule", "No domain given.");
    expect(notice()).toBeNull();
    expect(screen.queryByText("No domain given.")).toBeNull();
  });

  it("forgets the notice and its timer with the view", async () => {
    const view = render(<TrafficView />);
    await program().answerOldest("traffic_snapshot", threeDomains);
    fireEvent.click(within(row("a.example.com")).getByRole("button", { name: "Proxy" }));
    await program().answerOldest("quick_rule", null);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("sets no notice when quick_rule answers after the view has gone", async () => {
    const view = render(<TrafficView />);
    await program().answerOldest("traffic_snapshot", threeDomains);
    fireEvent.click(within(row("a.example.com")).getByRole("button", { name: "Proxy" }));
    view.unmount();
    await program().answerOldest("quick_rule", null);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("Clear", () => {
  it("clears, then polls at once so the table empties before the next tick", async () => {
    await mountWith(threeDomains);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(program().named("traffic_clear")).toHaveLength(1);
    expect(program().named("traffic_snapshot")).toHaveLength(1);

    await program().answerOldest("traffic_clear", null);
    expect(program().named("traffic_snapshot")).toHaveLength(2);
    await program().answerOldest("traffic_snapshot", snapshotOf());
    expect(document.querySelector("table")).toBeNull();
    expect(screen.getByText("0 conns")).toBeTruthy();
  });

  it("changes nothing when traffic_clear is refused", async () => {
    await mountWith(threeDomains);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await program().refuseOldest("traffic_clear", "busy");
    expect(program().named("traffic_snapshot")).toHaveLength(1);
    expect(document.querySelectorAll("tbody tr")).toHaveLength(3);
  });
});

describe("re-rendering", () => {
  it("renders again only the rows whose figures changed", async () => {
    const renders = vi.spyOn(TrafficRow.prototype, "render");
    const renderedDomains = () => (renders.mock.contexts as TrafficRow[]).map((c) => c.props.domain);
    await mountWith(threeDomains);
    expect(renderedDomains()).toEqual([
      "a.example.com",
      "b.example.com",
      "c.example.com",
    ]);
    const mountedRows = ["a.example.com", "b.example.com", "c.example.com"].map(row);

    renders.mockClear();
    await advance(1000);
    // A fresh answer with equal figures for two rows and a new count for one.
    await program().answerOldest(
      "traffic_snapshot",
      snapshotOf(["a.example.com", 3, 3000], ["b.example.com", 9, 2000], ["c.example.com", 1, 1000]),
    );
    expect(renderedDomains()).toEqual(["b.example.com"]);
    expect(row("b.example.com").cells[1]!.textContent).toBe("9");
    expect(["a.example.com", "b.example.com", "c.example.com"].map(row)).toEqual(mountedRows);
  });

  it("moves rows with their domain when the order changes", async () => {
    await mountWith(threeDomains);
    const before = row("c.example.com");
    await advance(1000);
    await program().answerOldest(
      "traffic_snapshot",
      snapshotOf(["c.example.com", 1, 9000], ["a.example.com", 3, 3000], ["b.example.com", 2, 2000]),
    );
    const order = [...document.querySelectorAll<HTMLElement>("tbody tr")].map((r) => r.dataset.domain);
    expect(order).toEqual(["c.example.com", "a.example.com", "b.example.com"]);
    expect(row("c.example.com")).toBe(before);
    expect(row("c.example.com").cells[2]!.textContent).toBe("8.79 KB");
  });
});

describe("thousands of domains", () => {
  // Without a style sheet a row has no height here, so the view keeps to its estimate of 50px.
  const rowPx = 50;
  const many = snapshotOf(
    ...Array.from({ length: 5000 }, (_, i): [string, number, number] => [`d${i}.example.com`, 1, 5000 - i]),
  );
  const drawn = () => [...document.querySelectorAll<HTMLTableRowElement>("tr[data-domain]")].map((r) => r.dataset.domain);
  const spacers = () =>
    [...document.querySelectorAll<HTMLTableRowElement>("tr.spacer")].map((r) => parseFloat(r.cells[0]!.style.height));
  const scrollTo = (y: number) => {
    vi.spyOn(HTMLTableSectionElement.prototype, "getBoundingClientRect").mockReturnValue({ top: -y } as DOMRect);
    fireEvent.scroll(window);
  };

  /** The domains of rows `from` to `to` (exclusive). */
  const domainsOf = (from: number, to: number) => many.domains.slice(from, to).map((d) => d.domain);

  // Exactly the rows the view shows and the margin beyond each edge: a range short of the view's
  // height by less than the margin would still draw more rows than the view holds.
  it.each([
    ["a window's height", 768, 0],
    ["a window's height", 768, 61_234],
    ["a tall window's height", 1400, 0],
    ["a tall window's height", 1400, 61_234],
    ["a tall window's height", 1400, 5000 * rowPx - 1400],
  ])("draws the rows that %s shows, %s px high, at %s px, and the margin", async (_, height, y) => {
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(height);
    await mountWith(many);
    scrollTo(y);
    const from = Math.max(0, Math.floor(y / rowPx) - overscanRows);
    const to = Math.min(5000, Math.ceil((y + height) / rowPx) + overscanRows);
    expect(drawn()).toEqual(domainsOf(from, to));
    expect(spacers()).toEqual([from * rowPx, (5000 - to) * rowPx].filter((px) => px > 0));
  });

  it("draws only the rows near the screen, with spacers holding the others' height", async () => {
    const renders = vi.spyOn(TrafficRow.prototype, "render");
    await mountWith(many);
    const rows = drawn();
    const shown = Math.ceil(window.innerHeight / rowPx) + overscanRows;
    expect(rows).toEqual(domainsOf(0, shown));
    expect(spacers()).toEqual([(5000 - rows.length) * rowPx]);
    expect(renders).toHaveBeenCalledTimes(rows.length);

    renders.mockClear();
    await advance(1000);
    const next = structuredClone(many);
    next.domains[1]!.requests = 7;
    await program().answerOldest("traffic_snapshot", next);
    expect((renders.mock.contexts as TrafficRow[]).map((c) => c.props.domain)).toEqual(["d1.example.com"]);
    expect(row("d1.example.com").cells[1]!.textContent).toBe("7");
  });

  it("shows the last domain's row and its buttons once scrolled to the end", async () => {
    await mountWith(many);
    scrollTo(5000 * rowPx - window.innerHeight);
    const rows = drawn();
    expect(rows.at(-1)).toBe("d4999.example.com");
    expect(rows).not.toContain("d0.example.com");
    expect(rows.length).toBeLessThan(100);
    expect(spacers()).toEqual([(5000 - rows.length) * rowPx]);

    fireEvent.click(within(row("d4999.example.com")).getByRole("button", { name: "Proxy" }));
    expect(program().argsOf("quick_rule")).toEqual([{ domain: "d4999.example.com", target: "proxy" }]);
  });

  it("draws the rows of a shorter answer that lands while scrolled far down", async () => {
    await mountWith(many);
    scrollTo(4000 * rowPx);
    expect(drawn()).not.toContain("d0.example.com");
    // The shorter table can't be scrolled that far: the scroll position comes back to its top.
    scrollTo(0);
    await advance(1000);
    await program().answerOldest("traffic_snapshot", threeDomains);
    expect(drawn()).toEqual(["a.example.com", "b.example.com", "c.example.com"]);
    expect(spacers()).toEqual([]);
  });

  it("tells the table's row count and each drawn row's place, the heading's row first", async () => {
    await mountWith(many);
    scrollTo(2000 * rowPx);
    const table = document.querySelector(".traffic-table")!;
    expect(table.getAttribute("aria-rowcount")).toBe("5001");
    expect(table.querySelector("thead tr")?.getAttribute("aria-rowindex")).toBe("1");
    const places = [...document.querySelectorAll<HTMLTableRowElement>("tr[data-domain]")].map((r) => [
      r.dataset.domain,
      r.getAttribute("aria-rowindex"),
    ]);
    expect(places[0]).toEqual([`d${2000 - overscanRows}.example.com`, String(2000 - overscanRows + 2)]);
    expect(places.every(([domain, place]) => domain === `d${Number(place) - 2}.example.com`)).toBe(true);
  });

  it("keeps the row that holds the focus drawn in its place until another control takes the focus", async () => {
    await mountWith(many);
    const button = within(row("d3.example.com")).getByRole("button", { name: "Proxy" });
    button.focus();
    scrollTo(4000 * rowPx);
    const from = 4000 - overscanRows;
    expect(document.activeElement).toBe(button);
    expect(drawn()[0]).toBe("d3.example.com");
    expect(drawn().slice(1)).toEqual(domainsOf(from, drawn().length - 1 + from));
    expect(spacers().slice(0, 2)).toEqual([3 * rowPx, (from - 4) * rowPx]);
    expect(spacers().reduce((sum, px) => sum + px, 0)).toBe((5000 - drawn().length) * rowPx);

    // Focused far down and scrolled back to the top, the row is drawn below the others.
    const lastDomain = drawn().at(-1)!;
    const last = Number(/\d+/.exec(lastDomain)![0]);
    const direct = within(row(lastDomain)).getByRole("button", { name: "Direct" });
    direct.focus();
    scrollTo(0);
    expect(document.activeElement).toBe(direct);
    const shown = Math.ceil(window.innerHeight / rowPx) + overscanRows;
    expect(drawn()).toEqual([...domainsOf(0, shown), lastDomain]);
    expect(spacers()).toEqual([(last - shown) * rowPx, (5000 - last - 1) * rowPx]);

    screen.getByRole("button", { name: "Clear" }).focus();
    scrollTo(3000 * rowPx);
    expect(drawn()).not.toContain(lastDomain);
    expect(drawn()[0]).toBe(`d${3000 - overscanRows}.example.com`);
  });
});
