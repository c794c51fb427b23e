// A restart as the page asks for it, with the relay running and a tunnel open through it. The old
// process does its exit work before its successor starts: the relay stops, so the tunnel is closed
// and counted and the port refuses connections, and the month's count is saved. The successor,
// started with the standard streams only, holds none of the old process's sockets or pipes. It is
// then quit from its tray, as a user would, and its own exit keeps the month's count: a successor
// that had read stats.json before the old process wrote it would write less back.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, buildFromEnv, invokeIn, processesRunning, screenOf, startProgram } from "./program.mjs";
import { until } from "./webdriver.mjs";
import { run, startEchoServer, startSignInServers } from "./servers.mjs";
import { clickTrayItem, trayItems, trayOwner } from "./tray.mjs";

const build = buildFromEnv();
// What passes through the tunnel each way: more than one read of the relay's copy.
const tunnelBytes = 64 * 1024;
// A restart or a quit in the slowest (sanitizer) build stays well inside this.
const endLimitMs = 60_000;
// The kernel closes a dead process's sockets at once; the bound only keeps a tunnel or a port that
// something still holds from hanging the test.
const closeLimitMs = 5_000;
// How long the page's restart call is given to answer before its page goes away.
const answerLimitMs = 2_000;
// The top of the program's window on the screen (it stands at 190,90 and is 900 wide): plain while
// the page shows only its splash, whose one line is in the middle.
const windowTop = "900x200+190+90";

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The successor is no child of ours; it must not outlive the test process.
let successor;
process.on("exit", () => {
  if (successor !== undefined && alive(successor)) process.kill(successor, "SIGKILL");
});

/**
 * A raw connection that asks the relay for a tunnel to 127.0.0.1:`target`. Resolves with the
 * relay's answer head, `echo(bytes)` (sends them and resolves with as many bytes back) and
 * `closed`, which resolves when the connection has closed.
 */
async function openTunnel(relayPort, target) {
  const socket = connect({ host: "127.0.0.1", port: relayPort });
  let received = Buffer.alloc(0);
  let taken = 0;
  socket.on("data", (chunk) => {
    received = Buffer.concat([received, chunk]);
  });
  const closed = new Promise((done) => socket.once("close", () => done("closed")));
  await new Promise((done, fail) => {
    socket.once("connect", done);
    socket.once("error", fail);
  });
  // A reset is one way for the relay to end the tunnel; "close" follows it.
  socket.on("error", () => {});
  socket.write(`CONNECT 127.0.0.1:${target} HTTP/1.1\r\nHost: 127.0.0.1:${target}\r\n\r\n`);
  const headEnd = await until(() => received.indexOf("\r\n\r\n"), (at) => at >= 0, "the relay's answer to CONNECT");
  taken = headEnd + 4;
  const echo = async (bytes) => {
    socket.write(bytes);
    await until(() => received.length - taken, (n) => n >= bytes.length, "the echo through the tunnel");
    const back = received.subarray(taken, taken + bytes.length);
    taken += bytes.length;
    return back;
  };
  return { head: received.subarray(0, headEnd).toString("latin1"), echo, closed, destroy: () => socket.destroy() };
}

/** How a connection to 127.0.0.1:`port` ends: "accepted", the error's code, or "no answer" in time. */
function connectOutcome(port) {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port });
    const timer = setTimeout(() => {
      socket.destroy();
      done("no answer");
    }, closeLimitMs);
    socket.once("connect", () => {
      clearTimeout(timer);
      socket.destroy();
      done("accepted");
    });
    socket.once("error", (error) => {
      clearTimeout(timer);
      done(error.code);
    });
  });
}

/** The sockets and pipes the process `pid` holds on descriptors from `first` on, as the kernel names them. */
function socketsAndPipes(pid, first = 0) {
  const held = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    if (Number(fd) < first) continue;
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (/^(socket|pipe):\[\d+\]$/.test(target)) held.push(target);
    } catch {
      // closed meanwhile
    }
  }
  return held;
}

/** The socket listening on 127.0.0.1:`port`, named as a descriptor of its owner names it. */
function listenerOn(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    // sl, local address, remote address, state (0A: listening), queues, timer, retransmits, uid, timeout, inode
    const fields = line.trim().split(/\s+/);
    if (fields[1] === local && fields[3] === "0A") return `socket:[${fields[9]}]`;
  }
  return undefined;
}

describe("a restart with the relay running and a tunnel open", { timeout: 300_000 }, () => {
  const account = { username: "restart-user", password: "restart-pass-3e9a" };
  const upstream = { account: "acct", password: "upstream-pw-77c4" };
  const payload = Buffer.from(Array.from({ length: tunnelBytes }, (_, i) => i % 251));
  let tmp;
  let broker;
  let echo;
  let program;
  let dataHome;
  let relayPort;
  let tunnel;
  let oldPid;
  let oldHeld;
  let signInsBefore;
  let trayName;
  const cleanups = [];

  const statsFile = () => join(dataHome, "com.tarnwick.client", "stats.json");
  const signIns = () => broker.requests().filter((request) => request.path === "/api/creds").length;
  const invoke = (name, args = {}) => invokeIn(program.session, name, args);

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), "tarnwick-restart-"));
    cleanups.push(() => rmSync(tmp, { recursive: true, force: true }));
    mkdirSync(build.shotsDir, { recursive: true });
    const servers = await startSignInServers({ build, dir: tmp, account, upstream });
    cleanups.push(servers.stop);
    broker = servers.broker;
    echo = await startEchoServer();
    cleanups.push(echo.stop);
    dataHome = join(tmp, "data-home");
    program = await startProgram({ dataHome, env: servers.programEnv });
    cleanups.push(program.stop);
    await program.session.findByText("Sign in to unlock the relay.");
  });

  after(async () => {
    tunnel?.destroy();
    if (successor !== undefined && alive(successor)) process.kill(successor, "SIGKILL");
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  it("signs in, starts the relay and passes bytes both ways through a tunnel that stays open", async () => {
    const login = await invoke("gate_login", { ...account, remember: true });
    assert.equal(login.ok, true, JSON.stringify(login));
    const started = await invoke("relay_start");
    assert.equal(started.ok, true, JSON.stringify(started));
    relayPort = started.value.port;

    tunnel = await openTunnel(relayPort, echo.port);
    assert.match(tunnel.head, /^HTTP\/1\.1 200 /);
    assert.ok((await tunnel.echo(payload)).equals(payload), "the echo target's answer comes back whole");
    // An open tunnel is counted when it closes: nothing of it is in the month's count yet.
    assert.equal((await invoke("bandwidth_state")).value.monthBytes, 0);
  });

  it("ends the old process once the page asks for a restart", async () => {
    oldPid = program.pid;
    oldHeld = socketsAndPipes(oldPid);
    const listener = listenerOn(relayPort);
    assert.ok(listener !== undefined && oldHeld.includes(listener), `the relay's listening socket is among ${oldHeld}`);
    signInsBefore = signIns();

    // The page goes away with the process, so the call's promise may never settle.
    const answer = await program.session
      .executeAsync(
        `const settled = window.tarnwick.invoke("plugin:process|restart", {}).then(
           (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
         return await Promise.race([settled, new Promise((done) => setTimeout(() => done({ pending: true }), args[0]))]);`,
        [answerLimitMs],
      )
      .catch((error) => ({ gone: error.message }));
    assert.notEqual(answer?.ok, false, `the restart is refused: ${JSON.stringify(answer)}`);
    await until(() => alive(oldPid), (running) => !running, "the old process to end", endLimitMs);
  });

  // What the old process's exit work leaves behind, each on its own, so that every one that fails says so.
  it("has closed the tunnel", async () => {
    assert.equal(await Promise.race([tunnel.closed, sleep(closeLimitMs).then(() => "open")]), "closed");
  });

  it("has closed the relay's port, which refuses a connection", async () => {
    assert.equal(await connectOutcome(relayPort), "ECONNREFUSED", `a connection to the old relay port ${relayPort}`);
  });

  it("has saved the month's count with the tunnel's bytes in it", () => {
    const saved = JSON.parse(readFileSync(statsFile(), "utf8"));
    assert.match(saved.month_key, /^\d{4}-\d{2}$/);
    assert.ok(saved.month_bytes >= 2 * tunnelBytes, `the month's count holds the tunnel's bytes: ${JSON.stringify(saved)}`);
  });

  it("starts one successor, which shows the page signed in again", async () => {
    const executable = realpathSync(build.program);
    [successor] = await until(
      () => processesRunning(executable),
      (pids) => pids.length === 1 && pids[0] !== oldPid,
      "the successor, alone",
      endLimitMs,
    );
    trayName = await until(() => trayOwner(successor), (name) => name !== undefined, "the successor's tray on the bus", endLimitMs);
    // The successor's page signs in again with the remembered login.
    await until(signIns, (count) => count > signInsBefore, "the successor's sign-in", endLimitMs);
    // Nothing tells from outside when the page has replaced its splash, so the screen is looked at.
    const shot = join(build.shotsDir, "restarted.png");
    await until(
      async () => Number(await run("convert", [await screenOf(shot), "-crop", windowTop, "-format", "%k", "info:"])),
      (colours) => colours > 1,
      "the successor's page on the screen",
      endLimitMs,
    );
  });

  it("hands the successor none of the old process's sockets or pipes", () => {
    // The standard streams are the only descriptors a successor is handed.
    const old = new Set(oldHeld);
    assert.deepEqual(socketsAndPipes(successor, 3).filter((target) => old.has(target)), []);
  });

  it("quit from its tray, the successor ends and the month's count still holds the tunnel's bytes", async () => {
    const items = await trayItems(trayName);
    const quit = items.find((item) => item.label === "Quit");
    assert.ok(quit, `a Quit item among ${JSON.stringify(items)}`);
    await clickTrayItem(trayName, quit.id);
    await until(() => alive(successor), (running) => !running, "the successor to end", endLimitMs);
    assert.deepEqual(processesRunning(realpathSync(build.program)), [], "no program is left running");
    const saved = JSON.parse(readFileSync(statsFile(), "utf8"));
    assert.ok(saved.month_bytes >= 2 * tunnelBytes, `the month's count after the successor's quit: ${JSON.stringify(saved)}`);
  });
});
