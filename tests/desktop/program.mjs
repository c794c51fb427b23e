// The desktop program as its tests start it: the test build in its real window, on the screen
// the tests run under, driven through WebKitGTK's WebDriver. Every program started here ends with
// the test process, even when a test skips `stop()`.
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "./webdriver.mjs";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const defaultBuild = join(repoRoot, "build/default");

const exitLimitMs = 10_000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** What the tests run, from the environment the CMake test sets, else from the default build. */
export function buildFromEnv(env = process.env) {
  const built = (variable, path) => env[variable] || join(defaultBuild, path);
  return {
    program: built("TARNWICK_TEST_PROGRAM", "tests/desktop/tarnwick-test"),
    shipped: built("TARNWICK_PROGRAM", "tarnwick"),
    fakeBroker: built("TARNWICK_FAKE_BROKER", "tools/fake-broker/fake-broker"),
    upstreamSim: built("TARNWICK_UPSTREAM_SIM", "tools/upstream-sim/upstream-sim"),
    // The default build's geolocation host, so that a file run by hand has the simulator answer
    // for it too instead of forwarding the lookup off the machine.
    geoHost: env.TARNWICK_GEO_HOST || "ip-api.com",
    shotsDir: resolve(env.TARNWICK_SHOTS_DIR || join(defaultBuild, "desktop-shots")),
  };
}

/**
 * The environment for every child: a proxy set for the developer's own shell must not reroute
 * the tests' loopback traffic.
 */
export function childEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(https?|ftp|all|no|socks)_proxy$/i.test(name)) delete env[name];
  }
  return { ...env, ...extra };
}

// Programs still running when the test process ends.
const running = new Set();
process.on("exit", () => {
  for (const pid of running) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
});

/**
 * Whether the process `pid` runs. It may end and be reaped between any two reads of /proc, so a
 * missing file means gone.
 */
export const alive = (pid) => {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, "utf8"));
  } catch {
    return false;
  }
};

/** The processes running `file` now, by their executable. */
export function processesRunning(file) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === file) found.push(Number(name));
    } catch {
      // another user's process, or gone meanwhile
    }
  }
  return found;
}

/** The child of `parent` running `binary`, or none. */
function childRunning(parent, binary) {
  const wanted = realpathSync(binary);
  for (const task of readdirSync(`/proc/${parent}/task`)) {
    const children = readFileSync(`/proc/${parent}/task/${task}/children`, "utf8").trim();
    for (const pid of children === "" ? [] : children.split(/\s+/).map(Number)) {
      try {
        if (readlinkSync(`/proc/${pid}/exe`) === wanted) return pid;
      } catch {
        // gone meanwhile
      }
    }
  }
  return undefined;
}

/**
 * Calls `name` through the page's script interface in `session`, as the page does; resolves with
 * {ok: true, value} or {ok: false, error} exactly as the call settled.
 */
export const invokeIn = (session, name, args = {}) =>
  session.executeAsync(
    `try { return { ok: true, value: await window.tarnwick.invoke(args[0], args[1]) }; }
     catch (error) { return { ok: false, error }; }`,
    [name, args],
  );

/** When the process `pid` started, in milliseconds since the epoch (to the kernel's clock tick). */
export function processStartMs(pid) {
  const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
  const bootSeconds = Number(/^btime (\d+)$/m.exec(readFileSync("/proc/stat", "utf8"))[1]);
  // The command name in brackets may hold spaces; the fields after it are plain numbers.
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return bootSeconds * 1000 + (Number(fields[19]) * 1000) / ticksPerSecond;
}

/** How long a call to the X server may take before it is taken as stuck. */
const xCallLimitMs = 30_000;

/** A picture of the whole screen (the window with its frame, as a user sees it), as PNG. */
export function screenOf(file) {
  mkdirSync(dirname(file), { recursive: true });
  return new Promise((done, fail) => {
    // A screen whose server takes the connection but never sets it up would hold import for good.
    execFile("import", ["-window", "root", file], { timeout: xCallLimitMs, killSignal: "SIGKILL" }, (error, _out, stderr) =>
      error?.killed
        ? fail(new Error(`import -window root had no answer from the X server in ${xCallLimitMs} ms, and was ended`))
        : error
          ? fail(new Error(`import: ${stderr || error.message}`))
          : done(file),
    );
  });
}

/**
 * Starts `binary` (the test build) in its window with a WebDriver session on it. Its per-user
 * data goes under `dataHome` (XDG_DATA_HOME, and XDG_CONFIG_HOME below it), `env` is added to
 * the environment. Resolves with the session, the program's process id and `stop()`, which ends
 * the program, the session and the driver, and resolves with how the program ended: "ended"
 * through its own exit when the page asked for it, or "killed" when it did not end in time.
 */
export async function startProgram({ binary = buildFromEnv().program, env = {}, dataHome, args = [] }) {
  const home = { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: join(dataHome, ".config") };
  mkdirSync(home.XDG_CONFIG_HOME, { recursive: true });
  const driver = await Driver.start({ env: childEnv({ ...home, ...env }) });
  let session;
  try {
    session = await driver.newSession(binary, args);
  } catch (error) {
    const output = driver.stderr;
    await driver.stop();
    throw new Error(`${error.message}\n${output}`);
  }
  const pid = childRunning(driver.child.pid, binary);
  if (pid === undefined) {
    await driver.stop();
    throw new Error(`the driver's session runs no ${binary}`);
  }
  running.add(pid);

  // The program is asked to end as the page may ask it (the process component's exit, status
  // 0), before the session goes: the driver kills its browser when the session ends.
  const stop = async () => {
    try {
      await session.execute("window.tarnwick.invoke('plugin:process|exit', { code: 0 }); return true;");
    } catch {
      // gone already, or the page cannot be reached: the kill below ends it
    }
    const deadline = Date.now() + exitLimitMs;
    while (alive(pid) && Date.now() < deadline) await sleep(50);
    const ended = alive(pid) ? "killed" : "ended";
    if (ended === "killed") process.kill(pid, "SIGKILL");
    running.delete(pid);
    try {
      await session.delete();
    } catch {
      // the browser is gone, which is what the driver is told
    }
    await driver.stop();
    return ended;
  };
  return { session, pid, driver, stop };
}
