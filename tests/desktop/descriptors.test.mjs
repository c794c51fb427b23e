// A page that makes as many tray icons as it may (32: one more is refused), each with an image,
// and changes their icons a thousand times, in a program whose open files are held to the
// desktop's usual limit: the icons cost the program no descriptors of their own, and tunnels
// through the relay open afterwards, on every worker. Then connections take every descriptor the
// program has left: it runs on, and tunnels open again once they are gone.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { alive, buildFromEnv, childEnv, invokeIn, startProgram } from "./program.mjs";
import { startEchoServer, startSignInServers } from "./servers.mjs";
import { trayOwner } from "./tray.mjs";
import { until } from "./webdriver.mjs";

const build = buildFromEnv();
const openFileLimit = 1024;
// The page's tray icons: as many as it may have, and one more, which is refused.
const trayCap = 32;
const trayRefusal = "The page can have at most 32 tray icons.";
const iconChanges = 1000;
// More than the workers of any machine here, so that every worker serves one.
const tunnelCount = 32;
// What the program holds without a page tray (its window, bus, log, relay and workers), with room.
const descriptorBound = 200;

const descriptorsOf = (pid) => readdirSync(`/proc/${pid}/fd`).length;

/** The soft and hard limits of open files of the process `pid`. */
function openFileLimits(pid) {
  const [, soft, hard] = /^Max open files\s+(\d+)\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/limits`, "utf8"));
  return { soft: Number(soft), hard: Number(hard) };
}

/** Opens a tunnel through the relay at `port` to `target` and sends `message` back and forth. */
function tunnelEcho(port, target, message) {
  return new Promise((done, fail) => {
    const socket = connect({ host: "127.0.0.1", port });
    let received = "";
    let sent = false;
    socket.setEncoding("latin1");
    socket.once("error", fail);
    socket.once("close", () => fail(new Error(`the tunnel closed after ${JSON.stringify(received)}`)));
    socket.on("connect", () => socket.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`));
    socket.on("data", (chunk) => {
      received += chunk;
      if (!sent && received.includes("\r\n\r\n")) {
        if (!/^HTTP\/1\.1 200 /.test(received)) return fail(new Error(`refused: ${JSON.stringify(received)}`));
        received = "";
        sent = true;
        socket.write(message);
      }
      if (sent && received === message) done(socket);
    });
  });
}

describe("page trays in a program at the usual open-file limit", { timeout: 300_000 }, () => {
  const account = { username: "fd-user", password: "fd-pass-4e1b" };
  const upstream = { account: "acct", password: "upstream-pw-9a07" };

  it("are 32 at most, hold no descriptor per icon, and the relay's tunnels open after them", async (t) => {
    const cleanups = [];
    t.after(async () => {
      for (const cleanup of cleanups.reverse()) await cleanup();
    });
    const dir = mkdtempSync(join(tmpdir(), "tarnwick-fd-"));
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const servers = await startSignInServers({ build, dir, account, upstream });
    cleanups.push(servers.stop);
    const echo = await startEchoServer();
    cleanups.push(echo.stop);
    const program = await startProgram({ dataHome: join(dir, "data-home"), env: servers.programEnv });
    cleanups.push(program.stop);
    const invoke = (name, args = {}) => invokeIn(program.session, name, args);
    execFileSync("prlimit", [`--pid=${program.pid}`, `--nofile=${openFileLimit}:${openFileLimit}`]);

    const signedIn = await invoke("gate_login", { ...account, remember: false });
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
    const started = await invoke("relay_start");
    assert.equal(started.ok, true, JSON.stringify(started));
    const { port } = (await invoke("relay_status")).value;

    const icon = await invoke("plugin:image|new", { rgba: [0, 0, 0, 255], width: 1, height: 1 });
    assert.equal(icon.ok, true, JSON.stringify(icon));
    const outcomes = await program.session.executeAsync(
      `const outcomes = { made: 0, refusals: {} };
       for (let i = 0; i < args[0]; i += 1) {
         try {
           await window.tarnwick.invoke("plugin:tray|new", { options: { id: "page-" + i, icon: args[1] } });
           outcomes.made += 1;
         } catch (error) {
           const text = typeof error === "string" ? error : JSON.stringify(error);
           outcomes.refusals[text] = (outcomes.refusals[text] ?? 0) + 1;
         }
       }
       return outcomes;`,
      [trayCap + 1, icon.value],
    );
    t.diagnostic(`trays made: ${outcomes.made}, refused: ${JSON.stringify(outcomes.refusals)}`);
    assert.deepEqual(outcomes, { made: trayCap, refusals: { [trayRefusal]: 1 } });
    const changed = await program.session.executeAsync(
      `let changed = 0;
       for (let i = 0; i < args[0]; i += 1) {
         const tray = await window.tarnwick.invoke("plugin:tray|get_by_id", { id: "page-" + (i % args[1]) });
         await window.tarnwick.invoke("plugin:tray|set_icon", { rid: tray, icon: args[2] });
         changed += 1;
       }
       return changed;`,
      [iconChanges, outcomes.made, icon.value],
    );
    assert.equal(changed, iconChanges);
    const held = descriptorsOf(program.pid);
    t.diagnostic(`descriptors held with the trays: ${held}`);
    assert.ok(held < descriptorBound, `the program holds ${held} descriptors`);

    const tunnels = [];
    for (let i = 0; i < tunnelCount; i += 1) {
      tunnels.push(await tunnelEcho(port, `127.0.0.1:${echo.port}`, `tunnel ${i}|`));
    }
    for (const tunnel of tunnels) tunnel.destroy();
    assert.ok(alive(program.pid), "the program runs on");
    assert.equal((await invoke("relay_status")).value.running, true);

    // Connections that send nothing, each held by the relay, until the program has no descriptor
    // left: those it cannot take wait in the listener's queue.
    const flood = [];
    cleanups.push(() => flood.forEach((socket) => socket.destroy()));
    while (flood.length < 2 * openFileLimit && descriptorsOf(program.pid) < openFileLimit) {
      const opened = await new Promise((done, fail) => {
        const socket = connect({ host: "127.0.0.1", port }, () => done(socket));
        socket.once("error", fail);
      });
      opened.on("error", () => {});
      flood.push(opened);
      if (flood.length % 64 === 0) await new Promise((done) => setTimeout(done, 50));
    }
    // A loaded machine may leave connections in the queue a while before the relay takes them.
    await until(
      () => descriptorsOf(program.pid),
      (count) => count >= openFileLimit - 8,
      "the connections to take the program's descriptors",
      60_000,
    );
    t.diagnostic(`connections held: ${flood.length}, the program's descriptors: ${descriptorsOf(program.pid)}`);
    assert.equal((await invoke("relay_status")).value.running, true);
    for (const socket of flood) socket.destroy();
    await until(() => descriptorsOf(program.pid), (count) => count < descriptorBound, "the connections let go", 60_000);
    const again = [];
    for (let i = 0; i < tunnelCount; i += 1) {
      again.push(await tunnelEcho(port, `127.0.0.1:${echo.port}`, `again ${i}|`));
    }
    for (const tunnel of again) tunnel.destroy();
    assert.ok(alive(program.pid), "the program runs on after its descriptors ran out");
  });

  it("started with the desktop's soft limit, it takes the whole hard limit", async (t) => {
    const dir = mkdtempSync(join(tmpdir(), "tarnwick-fd-"));
    const dataHome = join(dir, "data-home");
    const child = spawn("prlimit", [`--nofile=${openFileLimit}:${4 * openFileLimit}`, "--", build.program], {
      env: childEnv({ XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: join(dataHome, ".config") }),
      stdio: "ignore",
    });
    const exited = new Promise((done) => child.once("exit", done));
    t.after(async () => {
      child.kill("SIGKILL");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    });
    // prlimit runs the program in its own process; its tray on the bus tells it has started.
    await until(() => trayOwner(child.pid), (name) => name !== undefined, "the tray on the bus", 60_000);
    assert.deepEqual(openFileLimits(child.pid), { soft: 4 * openFileLimit, hard: 4 * openFileLimit });
  });
});
