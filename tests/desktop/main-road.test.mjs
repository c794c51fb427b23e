// A new user's main road in the program's real window: the program starts on the sign-in card
// with nobody signed in and no relay; the user signs in at the (fake) broker, reaches Status,
// starts the relay, which then proxies real traffic on the port the page shows, and stops it.
// Then what the real program's page may and may not do under its manifest and policy.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { buildFromEnv, childEnv, invokeIn, processStartMs, screenOf, startProgram } from "./program.mjs";
import { until } from "./webdriver.mjs";
import { startLoopbackServer, startSignInServers } from "./servers.mjs";

const build = buildFromEnv();

// A 1×1 PNG.
const dataPng =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==";

/** Whether something accepts TCP connections on 127.0.0.1:`port`. */
function accepts(port) {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });
}

function curlVia(proxy, url) {
  return new Promise((done, fail) => {
    execFile("curl", ["-sS", "--max-time", "20", "--noproxy", "", "-x", proxy, url], { env: childEnv() }, (error, out, err) =>
      error ? fail(new Error(`curl ${url} via ${proxy}: ${err || error.message}`)) : done(out),
    );
  });
}

/** The resident memory of the process `pid`, in KiB. */
const rssKib = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);

/** The same for `pid` and every process below it (pages they share count once for each). */
function treeRssKib(pid) {
  let total = 0;
  const visit = (p) => {
    try {
      total += rssKib(p);
      for (const child of readFileSync(`/proc/${p}/task/${p}/children`, "utf8").trim().split(/\s+/)) {
        if (child !== "") visit(Number(child));
      }
    } catch {
      // gone meanwhile
    }
  };
  visit(pid);
  return total;
}

describe("the program in its window", { timeout: 240_000 }, () => {
  const account = { username: "desktop-user", password: "desktop-pass-8c1f" };
  const upstream = { account: "acct", password: "upstream-pw-51d2" };
  let tmp;
  let broker;
  let target;
  let program;
  let session;
  let dataHome;
  let programEnv;
  let relayPort;
  let startUpMs;
  const cleanups = [];

  // Starts the servers and the program; the start-up figure is the time from the process's start
  // until the sign-in card is on the screen.
  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), "tarnwick-desktop-"));
    cleanups.push(() => rmSync(tmp, { recursive: true, force: true }));
    mkdirSync(build.shotsDir, { recursive: true });
    const servers = await startSignInServers({ build, dir: tmp, account, upstream });
    cleanups.push(servers.stop);
    broker = servers.broker;
    target = await startLoopbackServer((request) => `reached ${request.url}`);
    cleanups.push(target.stop);

    dataHome = join(tmp, "data-home");
    programEnv = servers.programEnv;
    program = await startProgram({ dataHome, env: programEnv });
    cleanups.push(program.stop);
    session = program.session;
    await session.findByText("Sign in to unlock the relay.");
    startUpMs = Math.round(Date.now() - processStartMs(program.pid));
  });

  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  const invoke = (name, args = {}) => invokeIn(session, name, args);

  it("starts on the sign-in card with nobody signed in and no relay", async (t) => {
    t.diagnostic(`from the process's start to the sign-in card: ${startUpMs} ms`);
    assert.equal(await session.title(), "Tarnwick");
    assert.equal(await session.url(), "tarnwick://localhost/index.html");
    const bootstrap = await invoke("bootstrap");
    assert.equal(bootstrap.ok, true, JSON.stringify(bootstrap));
    assert.equal(bootstrap.value.signedIn, false);
    assert.deepEqual(await invoke("relay_status"), { ok: true, value: { running: false, port: null, address: null } });
    assert.deepEqual(
      broker.requests().filter((request) => request.path === "/api/creds"),
      [],
      "nobody signs in by starting the program",
    );
    writeFileSync(join(build.shotsDir, "signin-page.png"), await session.screenshot());
    await screenOf(join(build.shotsDir, "signin.png"));
  });

  it("signs in at the broker and reaches Status", async () => {
    const [username] = await session.findAll('input[name="username"]');
    const [password] = await session.findAll('input[name="password"]');
    await username.type(account.username);
    await password.type(account.password);
    await (await session.findByText("Sign in")).click();
    await session.findByText("Relay is stopped");
    assert.ok(await session.findByText("Status"));
    const signIns = broker.requests().filter((request) => request.path === "/api/creds");
    assert.equal(signIns.length, 1);
    assert.deepEqual(JSON.parse(signIns[0].body), account);
    assert.equal((await invoke("bootstrap")).value.signedIn, true);
  });

  it("starts the relay on the port the page shows, proxies through the upstream, and stops it", async (t) => {
    await (await session.findByText("Start Relay")).click();
    await session.findByText("Connected");
    const footer = await session.find(".relay-footer .mono");
    const address = await until(() => footer.text(), (text) => /^http:\/\/127\.0\.0\.1:\d+$/.test(text), "the relay's address");
    const port = Number(new URL(address).port);
    assert.deepEqual((await invoke("relay_status")).value, { running: true, port, address });
    assert.ok(await accepts(port), `the relay accepts connections on ${address}`);
    assert.equal(await curlVia(address, `${target.origin}/through-the-relay`), "reached /through-the-relay");
    assert.ok(target.hits.includes("/through-the-relay"));

    const mib = (kib) => Math.round(kib / 1024);
    const [own, tree] = [rssKib(program.pid), treeRssKib(program.pid)];
    t.diagnostic(`resident memory with the page open: ${mib(own)} MiB, with its web processes ${mib(tree)} MiB`);
    writeFileSync(join(build.shotsDir, "status-running-page.png"), await session.screenshot());
    await screenOf(join(build.shotsDir, "status-running.png"));

    await (await session.findByText("Stop relay")).click();
    await session.findByText("Relay is stopped");
    assert.equal((await invoke("relay_status")).value.running, false);
    await until(() => accepts(port), (open) => !open, "the relay's port to close");
    relayPort = port;
  });

  it("started again with the login remembered, it opens Status with the relay stopped", async () => {
    const signInsBefore = broker.requests().filter((request) => request.path === "/api/creds").length;
    assert.equal(await program.stop(), "ended", "the program ends through its own exit");
    program = await startProgram({ dataHome, env: programEnv });
    cleanups.push(program.stop);
    session = program.session;
    // The page's bootstrap signs in again with the remembered login; the program starts nothing.
    await session.findByText("Relay is stopped");
    assert.equal(broker.requests().filter((request) => request.path === "/api/creds").length, signInsBefore + 1);
    assert.deepEqual((await invoke("relay_status")).value, { running: false, port: null, address: null });
    assert.equal(await accepts(relayPort), false, "nothing listens on the port the last run used");
  });

  it("rejects what the manifest does not grant and answers what it does", async () => {
    const cases = [
      ["plugin:window|set_size", { value: { Logical: { width: 400, height: 300 } } }, { ok: false, error: "plugin:window|set_size not allowed" }],
      ["plugin:webview|create_webview_window", { options: { label: "second" } }, { ok: false, error: "plugin:webview|create_webview_window not allowed" }],
      ["plugin:webview|clear_all_browsing_data", {}, { ok: false, error: "plugin:webview|clear_all_browsing_data not allowed" }],
      ["plugin:window|inner_size", {}, { ok: true, value: { width: 900, height: 620 } }],
      ["plugin:window|title", {}, { ok: true, value: "Tarnwick" }],
    ];
    for (const [name, args, settled] of cases) assert.deepEqual(await invoke(name, args), settled, name);
    // The page's own way to a second window leads nowhere either.
    assert.equal(await session.execute("return window.open('tarnwick://localhost/index.html', '_blank') === null;"), true);
    assert.equal((await session.windowHandles()).length, 1);
  });

  it("loads no script or image from another origin, and shows a data: image", async () => {
    const foreign = await startLoopbackServer(() => "window.__foreign = true;");
    try {
      const outcome = await session.executeAsync(
        `const load = (element) => new Promise((done) => {
           element.onload = () => done("loaded");
           element.onerror = () => done("blocked");
           document.body.append(element);
         });
         const script = document.createElement("script");
         script.src = args[0] + "/foreign.js";
         const image = new Image();
         image.src = args[0] + "/foreign.png";
         const inline = new Image();
         inline.src = args[1];
         return [await load(script), await load(image), await load(inline), inline.naturalWidth, window.__foreign === undefined];`,
        [foreign.origin, dataPng],
      );
      assert.deepEqual(outcome, ["blocked", "blocked", "loaded", 1, true]);
      assert.deepEqual(foreign.hits, [], "no request reached the other origin");
    } finally {
      await foreign.stop();
    }
  });

  it("the shipped program has none of the test build's hooks", () => {
    const names = /TARNWICK_TEST_[A-Z_]+/;
    assert.doesNotMatch(readFileSync(build.shipped).toString("latin1"), names);
    assert.match(readFileSync(build.program).toString("latin1"), names, "the test build's names are what is looked for");
  });
});
