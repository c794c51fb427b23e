// Quit from the tray while a request of the program waits for an answer that does not come: the
// first relay start's session self-check asks for its exit address through an upstream that
// accepts the connection and never answers, or the broker holds the page's sign-in. The program
// does its exit work and ends then, with status 0, instead of staying on without a window until
// the request's time limit gives up on it; and what it leaves on disk is whole. The program is started here as a user starts it, with
// a remembered login that the page signs in with at once, and driven through its tray alone, so
// that its exit status is ours to read.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { buildFromEnv, childEnv } from "./program.mjs";
import { until } from "./webdriver.mjs";
import { makeTestPki, startFakeBroker } from "./servers.mjs";
import { clickTrayItem, trayItems, trayOwner } from "./tray.mjs";

const build = buildFromEnv();
// How long after Quit the program may take to end. A program that waits for the self-check's
// request cannot end before that request's 15 s limit runs out, at least 12 s after the click here
// (the click follows the request by a moment); the exit work itself takes well under a second,
// also in the sanitizer build. Half the limit leaves room for a loaded machine on one side and for
// the hang on the other.
const quitLimitMs = 7_500;
const startLimitMs = 60_000;
// A log line: the UTC time to the microsecond, the level in five places, the target, the message.
const logLine = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z [ A-Z]{5} [\w:]+: \S/;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** A TCP server on 127.0.0.1 that takes every connection and never sends a byte; `accepted()` counts them. */
async function startSilentServer() {
  const held = new Set();
  let accepted = 0;
  const server = createServer((socket) => {
    accepted += 1;
    held.add(socket);
    socket.on("error", () => {});
    socket.once("close", () => held.delete(socket));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    port: server.address().port,
    accepted: () => accepted,
    stop: () =>
      new Promise((done) => {
        for (const socket of held) socket.destroy();
        server.close(done);
      }),
  };
}

/**
 * Starts the test build with a login remembered by an earlier run (which the page signs in with at
 * once) and clear-on-exit set (so that the exit work logs a line), against a broker given
 * `brokerFlags` whose credentials name a silent upstream. Cleanups go onto `cleanups`.
 */
async function startProgram(brokerFlags, cleanups) {
  const login = { username: "held-user", password: "held-pass-5b2e" };
  const tmp = mkdtempSync(join(tmpdir(), "tarnwick-quit-"));
  cleanups.push(() => rmSync(tmp, { recursive: true, force: true }));
  const upstream = await startSilentServer();
  cleanups.push(upstream.stop);
  const creds = { username: "acct", password: "pw", host: "127.0.0.1", port: upstream.port, defaultCountry: "us", defaultGeo: "newyork" };
  const broker = await startFakeBroker(build.fakeBroker, {
    pki: await makeTestPki(tmp),
    dir: tmp,
    flags: ["--creds-body", JSON.stringify(creds), ...brokerFlags],
  });
  cleanups.push(broker.stop);

  const dataHome = join(tmp, "data-home");
  const dataDir = join(dataHome, "com.tarnwick.client");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "config.json"), JSON.stringify({ remembered_gate: login, clear_data_on_exit: true }));
  const child = spawn(build.program, [], {
    env: childEnv({
      XDG_DATA_HOME: dataHome,
      XDG_CONFIG_HOME: join(dataHome, ".config"),
      TARNWICK_TEST_BROKER_ORIGIN: broker.origin,
      TARNWICK_TEST_ROOTS: join(tmp, "ca.pem"),
    }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-8_000);
  });
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal, at: Date.now() })));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await exited;
  });
  const signIns = () => broker.requests().filter((request) => request.path === "/api/creds").length;
  return { child, exited, stderr: () => stderr, upstream, dataDir, signIns };
}

/** The program's tray on the bus, and its items by label. */
async function trayOf(program, labels) {
  const owner = await until(() => trayOwner(program.child.pid), (name) => name !== undefined, "the tray on the bus", startLimitMs);
  const items = await trayItems(owner);
  const found = labels.map((label) => items.find((item) => item.label === label));
  assert.ok(found.every(Boolean), `the tray's items: ${JSON.stringify(items)}`);
  return { owner, items: found };
}

/** Clicks Quit and waits at most quitLimitMs for the program to end with status 0. */
async function quitAndWait(t, program, owner, quit) {
  const clicked = Date.now();
  await clickTrayItem(owner, quit.id);
  const ended = await Promise.race([program.exited, sleep(quitLimitMs).then(() => undefined)]);
  assert.ok(ended, `the program still runs ${quitLimitMs} ms after Quit:\n${program.stderr()}`);
  t.diagnostic(`from Quit to the end of the process: ${ended.at - clicked} ms`);
  assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, program.stderr());
  return ended;
}

/** config.json and stats.json parse, and the log's last line is whole and holds the exit work. */
function assertFilesWhole(dataDir) {
  assert.deepEqual(JSON.parse(readFileSync(join(dataDir, "config.json"), "utf8")).clear_data_on_exit, true);
  assert.match(JSON.parse(readFileSync(join(dataDir, "stats.json"), "utf8")).month_key, /^\d{4}-\d{2}$/);
  const logs = readdirSync(join(dataDir, "logs"));
  assert.equal(logs.length, 1, `one log file: ${logs}`);
  const text = readFileSync(join(dataDir, "logs", logs[0]), "utf8");
  assert.ok(text.endsWith("\n"), `the log ends with a whole line: ${JSON.stringify(text.slice(-200))}`);
  const lines = text.slice(0, -1).split("\n");
  for (const line of lines) assert.match(line, logLine);
  assert.match(lines.at(-1), / INFO tarnwick: clear-on-exit: nothing to remove$/);
}

describe("a quit from the tray while a request waits for its answer", { timeout: 180_000 }, () => {
  const cleanups = [];
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  it("ends with status 0 soon after Quit, while the upstream still holds the self-check's request", async (t) => {
    const program = await startProgram([], cleanups);
    await until(program.signIns, (count) => count === 1, "the page's sign-in with the remembered login", startLimitMs);
    const { owner, items: [toggle, quit] } = await trayOf(program, ["Start / Stop relay", "Quit"]);
    // The sign-in's answer may still be on its way into the program: the toggle is tried until
    // the relay's start, and with it the self-check, reaches the upstream.
    await until(
      async () => {
        if (program.upstream.accepted() === 0) await clickTrayItem(owner, toggle.id);
        return program.upstream.accepted();
      },
      (count) => count > 0,
      "the self-check's request at the upstream",
      startLimitMs,
    );
    await quitAndWait(t, program, owner, quit);
    assertFilesWhole(program.dataDir);
  });

  it("ends with status 0 soon after Quit, while the broker still holds the page's sign-in", async (t) => {
    // Far beyond the sign-in's own 15 s limit, so that only the end of the process ends the wait.
    const program = await startProgram(["--creds-delay-ms", "120000"], cleanups);
    await until(program.signIns, (count) => count === 1, "the page's sign-in at the broker", startLimitMs);
    const { owner, items: [quit] } = await trayOf(program, ["Quit"]);
    await quitAndWait(t, program, owner, quit);
    assertFilesWhole(program.dataDir);
  });
});
