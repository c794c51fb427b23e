import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeTransport, takeBridgeToken } from "./bridge";

const storageKey = "tarnwick.bridgeToken";

describe("takeBridgeToken", () => {
  beforeEach(() => {
    window.sessionStorage.clear();
  });
  afterEach(() => {
    window.history.replaceState(null, "", "/");
  });

  it("moves the token from the fragment to session storage and drops the fragment", () => {
    window.history.replaceState(null, "", "/index.html?lang=en#token=ab12cd");
    const replace = vi.spyOn(window.history, "replaceState");

    expect(takeBridgeToken()).toBe("ab12cd");

    expect(window.sessionStorage.getItem(storageKey)).toBe("ab12cd");
    expect(replace).toHaveBeenCalledTimes(1);
    expect(window.location.hash).toBe("");
    expect(window.location.pathname + window.location.search).toBe("/index.html?lang=en");
  });

  it("prefers a fresh token in the fragment over the stored one", () => {
    window.sessionStorage.setItem(storageKey, "old");
    window.history.replaceState(null, "", "/#token=new");
    expect(takeBridgeToken()).toBe("new");
    expect(window.sessionStorage.getItem(storageKey)).toBe("new");
  });

  it("uses the stored token when the address has none, and leaves the address alone", () => {
    window.sessionStorage.setItem(storageKey, "kept");
    window.history.replaceState(null, "", "/#other=1");
    const replace = vi.spyOn(window.history, "replaceState");

    expect(takeBridgeToken()).toBe("kept");
    expect(replace).not.toHaveBeenCalled();
    expect(window.location.hash).toBe("#other=1");
  });

  it.each(["/", "/#", "/#token="])("gives an empty token when neither has one (%s)", (address) => {
    window.history.replaceState(null, "", address);
    expect(takeBridgeToken()).toBe("");
  });

  it("still serves the page load when storage refuses the token", () => {
    window.history.replaceState(null, "", "/#token=t1");
    const storage = {
      setItem: () => {
        throw new Error("quota");
      },
      getItem: () => {
        throw new Error("denied");
      },
    } as unknown as Storage;
    expect(takeBridgeToken(window.location, storage)).toBe("t1");
    expect(window.location.hash).toBe("");
    expect(takeBridgeToken(window.location, storage)).toBe("");
  });
});

function answering(body: string | (() => never)) {
  return vi.fn<typeof fetch>(async () => {
    if (typeof body === "function") body();
    return new Response(body as string, { status: 200, headers: { "Content-Type": "application/json" } });
  });
}

describe("bridgeTransport", () => {
  it("posts the argument object to /ipc/<name> with the token", async () => {
    const fetcher = answering('{"ok":true,"value":null}');
    const transport = bridgeTransport("tok-123", fetcher);

    await transport.invoke("session_set_geo", { country: "us", geo: "city_reno" });
    await transport.invoke("plugin:updater|check", {});

    const [url, init] = fetcher.mock.calls[0]!;
    expect(url).toBe("/ipc/session_set_geo");
    expect(init?.method).toBe("POST");
    expect(new Headers(init?.headers).get("X-Tarnwick-Token")).toBe("tok-123");
    expect(JSON.parse(init?.body as string)).toEqual({ country: "us", geo: "city_reno" });
    expect(fetcher.mock.calls[1]![0]).toBe("/ipc/plugin:updater|check");
  });

  it.each<[string, unknown]>([
    ['{"ok":true,"value":{"signedIn":true,"creds":null}}', { signedIn: true, creds: null }],
    ['{"ok":true,"value":[1,2]}', [1, 2]],
    ['{"ok":true,"value":0}', 0],
    ['{"ok":true,"value":"text"}', "text"],
    ['{"ok":true,"value":null}', null],
  ])("resolves with the value of %s", async (body, value) => {
    await expect(bridgeTransport("t", answering(body)).invoke("x", {})).resolves.toEqual(value);
  });

  it.each<[string, unknown]>([
    ['{"ok":false,"error":"Sign in before starting the relay."}', "Sign in before starting the relay."],
    ['{"ok":false,"error":{"kind":"unauthorized","message":"bad login"}}', { kind: "unauthorized", message: "bad login" }],
    ['{"ok":false,"error":""}', ""],
  ])("rejects with the error of %s unchanged", async (body, error) => {
    await expect(bridgeTransport("t", answering(body)).invoke("x", {})).rejects.toEqual(error);
  });

  it("rejects with the refusal the bridge sends on a failed status", async () => {
    const fetcher = vi.fn<typeof fetch>(
      async () => new Response('{"ok":false,"error":"missing or wrong X-Tarnwick-Token"}', { status: 401 }),
    );
    await expect(bridgeTransport("", fetcher).invoke("bootstrap", {})).rejects.toBe(
      "missing or wrong X-Tarnwick-Token",
    );
  });

  it("rejects with a text when the bridge can't be reached", async () => {
    const fetcher = answering(() => {
      throw new TypeError("Failed to fetch");
    });
    const rejection = await bridgeTransport("t", fetcher).invoke("bootstrap", {}).catch((e: unknown) => e);
    expect(typeof rejection).toBe("string");
    expect(rejection).not.toBe("");
  });

  it.each(["not json", "", "[]", "null", '{"value":1}', '{"ok":"yes","value":1}', "42"])(
    "rejects with a text when the answer is no envelope: %j",
    async (body) => {
      const rejection = await bridgeTransport("t", answering(body)).invoke("bootstrap", {}).catch((e: unknown) => e);
      expect(typeof rejection).toBe("string");
      expect(rejection).not.toBe("");
    },
  );
});
