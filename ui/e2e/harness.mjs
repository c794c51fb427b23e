// The real program stack for the browser tests and the front end's benchmarks: the upstream
// simulator standing in for the residential proxy, the command bridge serving the built page and
// signing in through a developer credentials file of its own, and Debian's Chromium driven by
// playwright-core. Everything lives in one temporary folder and on 127.0.0.1 only; `close()`
// ends every process this module started and removes the folder, and a process exit that skips
// `close()` still ends the programs.
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { mkdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const defaultBuild = join(repoRoot, "build/default");

/** The policy the desktop window applies to the page, and the bridge with it. */
export const contentSecurityPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const startLimitMs = 15_000;
const stopLimitMs = 5_000;
const account = "e2e";

function geoHostFromCache() {
  try {
    const cache = readFileSync(join(defaultBuild, "CMakeCache.txt"), "utf8");
    return /^TARNWICK_GEO_HOST:STRING=(.*)$/m.exec(cache)?.[1];
  } catch {
    return undefined;
  }
}

/** What the stack runs, from the environment the CMake test sets, else from the default build. */
export function configFromEnv(env = process.env) {
  const config = {
    bridge: env.TARNWICK_IPC_BRIDGE || join(defaultBuild, "tools/ipc-bridge/ipc-bridge"),
    sim: env.TARNWICK_UPSTREAM_SIM || join(defaultBuild, "tools/upstream-sim/upstream-sim"),
    geoHost: env.TARNWICK_GEO_HOST || geoHostFromCache(),
    dist: resolve(env.TARNWICK_UI_DIST || join(repoRoot, "ui/dist")),
    shotsDir: resolve(env.TARNWICK_SHOTS_DIR || join(defaultBuild, "ui-shots")),
    chromium: env.CHROMIUM || "/usr/bin/chromium",
  };
  if (!config.geoHost) throw new Error("TARNWICK_GEO_HOST is not set and no build/default/CMakeCache.txt names it");
  return config;
}

/**
 * The environment for every child: a proxy set for the developer's own shell must not reroute
 * the loopback traffic of the test, nor send the geolocation host's requests to the network.
 */
export function childEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(https?|ftp|all|no|socks)_proxy$/i.test(name)) delete env[name];
  }
  return { ...env, ...extra };
}

const randomHex = (bytes) => randomBytes(bytes).toString("hex");

// What an interrupted run must not leave behind: the programs still running and the folders.
const running = new Set();
const folders = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
});
for (const [signal, number] of [["SIGINT", 2], ["SIGTERM", 15], ["SIGHUP", 1]]) {
  process.once(signal, () => process.exit(128 + number));
}

// A program dies with the test even when the test is killed outright and its exit work never runs.
const setpriv = "/usr/bin/setpriv";
const withParent = (path, args) =>
  existsSync(setpriv) ? [setpriv, ["--pdeathsig", "TERM", "--", path, ...args]] : [path, args];

/** Starts a program with its stderr kept for the failure message, and registers it for the kill. */
function startProgram(name, path, args, env) {
  const child = spawn(...withParent(path, args), { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-8_000);
  });
  running.add(child);
  const exited = new Promise((done) => {
    child.once("exit", (code, signal) => {
      running.delete(child);
      done({ code, signal });
    });
    child.once("error", (error) => {
      running.delete(child);
      done({ code: null, signal: null, error });
    });
  });
  return { name, child, exited, stderr: () => stderr };
}

async function stopProgram(program) {
  if (program.child.exitCode !== null || program.child.signalCode !== null) return;
  program.child.kill("SIGTERM");
  let timer;
  const late = new Promise((done) => {
    timer = setTimeout(done, stopLimitMs, "late");
  });
  const outcome = await Promise.race([program.exited, late]);
  clearTimeout(timer);
  if (outcome === "late") {
    program.child.kill("SIGKILL");
    await program.exited;
  }
}

/** Waits until a started program has written its ready file; fails at once if it died. */
async function readyFile(program, path) {
  let died = null;
  void program.exited.then((outcome) => {
    died = outcome;
  });
  const deadline = Date.now() + startLimitMs;
  for (;;) {
    try {
      const text = await readFile(path, "utf8");
      if (text.trim() !== "") return text;
    } catch {
      // not written yet
    }
    if (died) {
      const how = died.error ? died.error.message : `status ${died.code ?? died.signal}`;
      throw new Error(`${program.name} did not start (${how}):\n${program.stderr()}`);
    }
    if (Date.now() > deadline) throw new Error(`${program.name} wrote no ${path} in time:\n${program.stderr()}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

/** Runs curl with the children's environment; proxied requests go only through `proxy`. */
export function curl(args, { proxy } = {}) {
  const route = proxy ? ["--noproxy", "", "-x", proxy] : ["--noproxy", "*"];
  return new Promise((done, fail) => {
    execFile(
      "curl",
      ["-sS", "--max-time", "20", ...route, ...args],
      { env: childEnv(), encoding: "utf8", maxBuffer: 4 << 20 },
      (error, stdout, stderr) => {
        if (error) fail(new Error(`curl ${args.join(" ")}: ${stderr || error.message}`));
        else done(stdout);
      },
    );
  });
}

/**
 * Starts the simulator, the bridge and Chromium. The bridge is not signed in: the gate login
 * is in `gate`, for the page's sign-in card or for `ipc("gate_login", …)`.
 */
export async function startStack(config = configFromEnv()) {
  const tmp = mkdtempSync(join(tmpdir(), "tarnwick-e2e-"));
  folders.add(tmp);
  const programs = [];
  let browser = null;
  let closed = false;

  const close = async () => {
    if (closed) return;
    closed = true;
    try {
      if (browser) await browser.close();
    } finally {
      for (const program of programs.reverse()) await stopProgram(program);
      rmSync(tmp, { recursive: true, force: true });
      folders.delete(tmp);
    }
  };

  try {
    const upstreamPassword = randomHex(12);
    const gate = { username: account, password: randomHex(8) };

    const portFile = join(tmp, "sim.port");
    const simArgs = ["--user", account, "--password", upstreamPassword, "--geo-host", config.geoHost];
    const sim = startProgram("upstream-sim", config.sim, [...simArgs, "--port-file", portFile], childEnv());
    programs.push(sim);
    const simPort = Number((await readyFile(sim, portFile)).trim());

    const credsFile = join(tmp, "creds.dev.json");
    writeFileSync(
      credsFile,
      JSON.stringify({
        gateUsername: gate.username,
        gatePassword: gate.password,
        username: account,
        password: upstreamPassword,
        host: "127.0.0.1",
        port: simPort,
        defaultCountry: "us",
        defaultGeo: "city_new_york",
      }),
      { mode: 0o600 },
    );

    // Data and key folders of the test's own: the user's real settings stay untouched.
    const dataDir = join(tmp, "data");
    await mkdir(join(tmp, "config"), { recursive: true });
    const infoFile = join(tmp, "bridge.info");
    const bridge = startProgram(
      "ipc-bridge",
      config.bridge,
      ["--data-dir", dataDir, "--info-file", infoFile, "--dev-creds", credsFile, config.dist],
      childEnv({
        TARNWICK_CRED_SOURCE: "embedded",
        XDG_CONFIG_HOME: join(tmp, "config"),
        XDG_DATA_HOME: join(tmp, "data-home"),
      }),
    );
    programs.push(bridge);
    const info = await readyFile(bridge, infoFile);
    const bridgeUrl = /^ipc-bridge listening on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(info)?.[1];
    const token = /^token: (\S+)$/m.exec(info)?.[1];
    if (!bridgeUrl || !token) throw new Error(`unexpected bridge info file:\n${info}`);

    /** Invokes a command as the page does; resolves with its answer or rejects with its rejection. */
    const ipc = async (name, args = {}) => {
      const response = await fetch(`${bridgeUrl}/ipc/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tarnwick-Token": token },
        body: JSON.stringify(args),
      });
      const envelope = await response.json();
      if (envelope.ok) return envelope.value;
      const error = new Error(`${name} rejected: ${JSON.stringify(envelope.error)}`);
      throw Object.assign(error, { rejection: envelope.error });
    };

    browser = await chromium.launch({
      executablePath: config.chromium,
      headless: true,
      args: chromiumArgs,
      env: childEnv(),
    });

    return {
      config,
      tmp,
      dataDir,
      simPort,
      gate,
      bridgeUrl,
      token,
      /** The page's address; the token travels in the fragment, as the bridge hands it out. */
      pageUrl: `${bridgeUrl}/#token=${token}`,
      ipc,
      browser,
      /** A plain-HTTP or CONNECT request through the relay at `relayPort`. */
      viaRelay: (relayPort, args) => curl(args, { proxy: `http://127.0.0.1:${relayPort}` }),
      /** The PAC script the relay serves. */
      pac: (relayPort) => curl([`http://127.0.0.1:${relayPort}/proxy.pac`]),
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}
