import type { Transport } from "./transport";

const tokenKey = "tarnwick.bridgeToken";
const tokenHeader = "X-Tarnwick-Token";
const unreachableText = "The command bridge can't be reached.";
const malformedText = "The command bridge answered something unexpected.";

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

function isEnvelope(value: unknown): value is Envelope {
  return typeof value === "object" && value !== null && typeof (value as Envelope).ok === "boolean";
}

/**
 * The bridge's token arrives in the address's fragment (#token=…), which the browser never
 * sends to a server nor keeps in its requests; it is moved to this tab's session storage and
 * the fragment is removed, so a reload keeps working and the token does not linger in view.
 */
export function takeBridgeToken(loc: Location = window.location, storage: Storage = window.sessionStorage): string {
  const fragment = new URLSearchParams(loc.hash.replace(/^#/, ""));
  const fromAddress = fragment.get("token");
  if (fromAddress) {
    try {
      storage.setItem(tokenKey, fromAddress);
    } catch {
      // storage may be unavailable; the token still serves this page load
    }
    window.history.replaceState(null, "", loc.pathname + loc.search);
    return fromAddress;
  }
  try {
    return storage.getItem(tokenKey) ?? "";
  } catch {
    return "";
  }
}

/** The command layer over HTTP, as `ipc-bridge` serves it on the page's own origin. */
export function bridgeTransport(token: string, fetcher: typeof fetch = (...a) => window.fetch(...a)): Transport {
  return {
    async invoke(name, args) {
      let response: Response;
      try {
        // The bridge reads the name as written (the updater's "plugin:updater|check" too).
        response = await fetcher(`/ipc/${name}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", [tokenHeader]: token },
          body: JSON.stringify(args),
          cache: "no-store",
        });
      } catch {
        throw unreachableText;
      }
      let envelope: unknown;
      try {
        envelope = await response.json();
      } catch {
        throw malformedText;
      }
      if (!isEnvelope(envelope)) throw malformedText;
      if (!envelope.ok) throw envelope.error;
      return envelope.value ?? null;
    },
    // The bridge has no way to push messages: a channel passed to it stays silent.
    channel: () => null,
  };
}
