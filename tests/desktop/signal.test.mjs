// A logout, a shutdown or a Ctrl-C in the terminal that started the program: SIGTERM, SIGHUP or
// SIGINT while the relay runs with tunnels open through it. The program ends as at Quit, with
// status 0 after the exit work: the bytes of the open tunnels are in stats.json, and
// clear-on-exit has cleared the isolated profile. Each signal gets a program of its own, started
// as a user starts it, with a remembered login that the page signs in with at once, and driven
// through its tray alone, so that how it ends is ours to read. A signal that the program was
// started with ignored (under nohup, as a background job of a script) stays ignored: sent first,
// it ends nothing, and the signal sent after it ends the program as above.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { constants, tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { buildFromEnv, childEnv } from "./program.mjs";
import { until } from "./webdriver.mjs";
import { startEchoServer, startSignInServers } from "./servers.mjs";
import { clickTrayItem, trayItems, trayOwner } from "./tray.mjs";

const build = buildFromEnv();
const startLimitMs = 60_000;
// The exit work waits at most 5 s for the relay's connections; only a program that never ends
// (or one that waits for the bound with nothing left to wait for, on a loaded machine) takes this.
const exitLimitMs = 15_000;
const tunnelCount = 4;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** A connection to 127.0.0.1:`port` whose received bytes `until(text)` waits for. */
async function openConnection(port) {
  const socket = connect({ host: "127.0.0.1", port });
  await new Promise((done, fail) => {
    socket.once("connect", done);
    socket.once("error", fail);
  });
  let received = "";
  const waiters = [];
  socket.setEncoding("latin1");
  socket.on("data", (chunk) => {
    received += chunk;
    for (const waiter of waiters.splice(0)) waiter();
  });
  // The relay's end resets some tunnels; that only ends this one.
  socket.on("error", () => {});
  const closed = new Promise((done) => socket.once("close", done));
  return {
    send: (text) => socket.write(text, "latin1"),
    /** Everything received up to and including `text`, taken from what was received. */
    until: async (text) => {
      const deadline = Date.now() + startLimitMs;
      while (!received.includes(text)) {
        if (Date.now() > deadline || socket.destroyed) throw new Error(`no ${JSON.stringify(text)} in ${JSON.stringify(received)}`);
        await Promise.race([new Promise((done) => waiters.push(done)), sleep(100)]);
      }
      const end = received.indexOf(text) + text.length;
      const taken = received.slice(0, end);
      received = received.slice(end);
      return taken;
    },
    closed,
    destroy: () => socket.destroy(),
  };
}

/** Whether process `pid` ignores `signal` ("SIGHUP"), as its /proc status tells. */
function ignores(pid, signal) {
  const mask = readFileSync(`/proc/${pid}/status`, "utf8").match(/^SigIgn:\s*([0-9a-f]+)$/m)[1];
  return ((BigInt(`0x${mask}`) >> BigInt(constants.signals[signal] - 1)) & 1n) === 1n;
}

/**
 * Starts the test build with a login remembered by an earlier run and clear-on-exit set, with
 * browsing data in its isolated profile, against the broker and upstream of `servers`; with the
 * signal `ignored` ("SIGHUP", or none) ignored, as a shell's `trap ''` or nohup hands it down.
 */
function startProgram(servers, account, dir, cleanups, ignored) {
  const dataHome = join(dir, "data-home");
  const dataDir = join(dataHome, "com.tarnwick.client");
  const profile = join(dataDir, "chrome-profile", "Default");
  mkdirSync(join(profile, "Cache"), { recursive: true });
  writeFileSync(join(profile, "History"), "h");
  writeFileSync(join(profile, "Preferences"), "{}");
  writeFileSync(join(dataDir, "config.json"), JSON.stringify({ remembered_gate: account, clear_data_on_exit: true }));
  const [command, args] = ignored
    ? ["sh", ["-c", `trap '' ${ignored.replace(/^SIG/, "")} && exec "$0"`, build.program]]
    : [build.program, []];
  const child = spawn(command, args, {
    env: childEnv({ XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: join(dataHome, ".config"), ...servers.programEnv }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-8_000);
  });
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await exited;
  });
  return { child, exited, stderr: () => stderr, dataDir, profile };
}

/** The relay's port once a start has saved it, else none. */
function savedRelayPort(dataDir) {
  return JSON.parse(readFileSync(join(dataDir, "config.json"), "utf8")).relay_port;
}

/** The month count that stats.json holds, or none before it is written. */
function savedMonthBytes(dataDir) {
  const file = join(dataDir, "stats.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).month_bytes : undefined;
}

function logText(dataDir) {
  const logs = readdirSync(join(dataDir, "logs"));
  assert.equal(logs.length, 1, `one log file: ${logs}`);
  return readFileSync(join(dataDir, "logs", logs[0]), "utf8");
}

/** How many starts from the tray were refused so far because nobody was signed in yet. */
function refusedStarts(dataDir) {
  try {
    return logText(dataDir).split(" WARN tarnwick: tray relay start failed: Sign in before starting the relay.\n").length - 1;
  } catch {
    return 0; // no log yet
  }
}

/**
 * Starts the relay with the tray's toggle; resolves with its port. The sign-in's answer may still
 * be on its way into the program, so a start may be refused: each click's outcome is awaited
 * before the next, as a second click after a start that succeeded would stop the relay again.
 */
async function startRelayFromTray(program, owner, toggle) {
  const deadline = Date.now() + startLimitMs;
  while (Date.now() < deadline) {
    const refused = refusedStarts(program.dataDir);
    await clickTrayItem(owner, toggle.id);
    const outcome = await until(
      () => ({ port: savedRelayPort(program.dataDir), refused: refusedStarts(program.dataDir) > refused }),
      (seen) => seen.port !== undefined || seen.refused,
      "the outcome of the relay's start",
      startLimitMs,
    );
    if (outcome.port !== undefined) return outcome.port;
  }
  throw new Error(`the relay did not start within ${startLimitMs} ms:\n${program.stderr()}`);
}

describe("a signal that ends the program while tunnels are open", { timeout: 300_000 }, () => {
  const account = { username: "signal-user", password: "signal-pass-7d3a" };
  const upstream = { account: "acct", password: "upstream-pw-2f90" };
  const cases = [
    { signal: "SIGTERM" },
    { signal: "SIGHUP" },
    { signal: "SIGINT" },
    { ignored: "SIGHUP", signal: "SIGTERM" },
    { ignored: "SIGINT", signal: "SIGTERM" },
  ];
  for (const { ignored, signal } of cases) {
    const started = ignored ? `, started with ${ignored} ignored and sent it first,` : "";
    it(`${signal}${started} ends it with status 0 after the exit work: every tunnel byte saved, the profile cleared`, async (t) => {
      const cleanups = [];
      t.after(async () => {
        for (const cleanup of cleanups.reverse()) await cleanup();
      });
      const dir = mkdtempSync(join(tmpdir(), "tarnwick-signal-"));
      cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
      const servers = await startSignInServers({ build, dir, account, upstream });
      cleanups.push(servers.stop);
      const echo = await startEchoServer();
      cleanups.push(echo.stop);
      const program = startProgram(servers, account, dir, cleanups, ignored);
      const signIns = () => servers.broker.requests().filter((request) => request.path === "/api/creds").length;
      await until(signIns, (count) => count === 1, "the page's sign-in with the remembered login", startLimitMs);

      const owner = await until(() => trayOwner(program.child.pid), (name) => name !== undefined, "the tray on the bus", startLimitMs);
      const toggle = (await trayItems(owner)).find((item) => item.label === "Start / Stop relay");
      assert.ok(toggle, "the tray's toggle");
      const port = await startRelayFromTray(program, owner, toggle);

      let moved = 0;
      const tunnels = [];
      for (let i = 0; i < tunnelCount; i += 1) {
        const tunnel = await until(() => openConnection(port), () => true, "the relay's port", startLimitMs);
        tunnels.push(tunnel);
        const target = `127.0.0.1:${echo.port}`;
        tunnel.send(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`);
        assert.match(await tunnel.until("\r\n\r\n"), /^HTTP\/1\.1 200 /);
        const message = `${"x".repeat(1000 * (i + 1))}|`;
        tunnel.send(message);
        assert.equal(await tunnel.until("|"), message);
        moved += 2 * message.length; // once to the upstream, once back
      }
      assert.notEqual(savedMonthBytes(program.dataDir), moved, "the open tunnels are counted only as they end");

      if (ignored) {
        // An ignored signal is dropped as it is sent: nothing of it is left to reach the program.
        assert.ok(ignores(program.child.pid, ignored), `the program still ignores ${ignored}`);
        program.child.kill(ignored);
      }
      const sent = Date.now();
      program.child.kill(signal);
      let timer;
      const late = new Promise((done) => {
        timer = setTimeout(done, exitLimitMs);
      });
      const ended = await Promise.race([program.exited, late]);
      clearTimeout(timer);
      assert.ok(ended, `the program still runs ${exitLimitMs} ms after ${signal}:\n${program.stderr()}`);
      t.diagnostic(`from ${signal} to the end of the process: ${Date.now() - sent} ms`);
      assert.deepEqual(ended, { code: 0, signal: null }, program.stderr());
      for (const tunnel of tunnels) tunnel.destroy();

      assert.equal(savedMonthBytes(program.dataDir), moved, "stats.json holds every byte of the open tunnels");
      const log = logText(program.dataDir);
      assert.match(log, new RegExp(` INFO tarnwick::shell: ${signal} received: the program ends as at Quit\n`));
      if (ignored) assert.doesNotMatch(log, new RegExp(`${ignored} received`));
      assert.match(log, / INFO tarnwick: cleared browsing data on exit count=2\n$/);
      assert.equal(existsSync(join(program.profile, "History")), false);
      assert.equal(existsSync(join(program.profile, "Cache")), false);
      assert.equal(existsSync(join(program.profile, "Preferences")), true);
    });
  }
});
