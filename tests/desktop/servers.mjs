// The servers the program meets in the desktop tests, all on 127.0.0.1: the fake credential
// broker over TLS with a certificate authority made for the test run, the upstream simulator,
// a plain HTTP server of the test's own that counts what reaches it, and a TCP echo target.
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { join } from "node:path";
import { childEnv } from "./program.mjs";

const startLimitMs = 15_000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** Runs `command` with `args`; resolves with its standard output, fails with its standard error. */
export function run(command, args, options = {}) {
  return new Promise((done, fail) => {
    execFile(command, args, { encoding: "utf8", maxBuffer: 4 << 20, ...options }, (error, stdout, stderr) =>
      error ? fail(new Error(`${command} ${args.join(" ")}: ${stderr || error.message}`)) : done(stdout),
    );
  });
}

/** A test authority and a server certificate it signed for 127.0.0.1, made with openssl in `dir`. */
export async function makeTestPki(dir) {
  const at = (name) => join(dir, name);
  await run("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", "/CN=Tarnwick desktop test CA", "-keyout", at("ca.key"), "-out", at("ca.pem"),
  ]);
  await run("openssl", [
    "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", at("server.key"), "-out", at("server.csr"),
  ]);
  await run("sh", ["-c", `printf 'subjectAltName=IP:127.0.0.1\\n' > "${at("server.ext")}"`]);
  await run("openssl", [
    "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
    "-days", "2", "-out", at("server.pem"), "-extfile", at("server.ext"),
  ]);
  return { ca: at("ca.pem"), cert: at("server.pem"), key: at("server.key") };
}

// Servers still running when the test process ends.
const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

// A server process of ours, ended with the test process even when a test skips its stop.
function startChild(path, args) {
  const child = spawn(path, args, { env: childEnv(), stdio: ["pipe", "pipe", "pipe"] });
  children.add(child);
  child.once("exit", () => children.delete(child));
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-8_000);
  });
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  };
  return { child, exited, stop, stderr: () => stderr };
}

// The first line the child prints, or a failure with its standard error when it ends first.
function firstLine(started, name) {
  return new Promise((done, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`${name} printed nothing in time:\n${started.stderr()}`)), startLimitMs);
    started.child.stdout.setEncoding("utf8");
    started.child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        done(out.slice(0, end).trim());
      }
    });
    void started.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      fail(new Error(`${name} ended (${code ?? signal}) at start:\n${started.stderr()}`));
    });
  });
}

/**
 * The fake broker with `pki`'s server certificate and the extra `flags`; every request is logged
 * to `dir`/broker.log and read back by `requests()`.
 */
export async function startFakeBroker(path, { pki, dir, flags = [] }) {
  const log = join(dir, "broker.log");
  const started = startChild(path, ["--cert", pki.cert, "--key", pki.key, "--log", log, "--exit-with-stdin", ...flags]);
  const port = Number(await firstLine(started, "fake-broker"));
  return {
    port,
    origin: `https://127.0.0.1:${port}`,
    /** The requests so far: {method, path, headers, body} each. */
    requests: () =>
      existsSync(log)
        ? readFileSync(log, "utf8").split("\n").filter((line) => line !== "").map((line) => JSON.parse(line))
        : [],
    stop: started.stop,
  };
}

/** The upstream simulator accepting `account` and `password`, answering for `geoHost`. */
export async function startUpstreamSim(path, { account, password, geoHost, dir }) {
  const portFile = join(dir, "sim.port");
  const args = ["--user", account, "--password", password, "--port-file", portFile];
  if (geoHost) args.push("--geo-host", geoHost);
  const started = startChild(path, args);
  const deadline = Date.now() + startLimitMs;
  while (!existsSync(portFile) || readFileSync(portFile, "utf8").trim() === "") {
    if (started.child.exitCode !== null) throw new Error(`upstream-sim ended at start:\n${started.stderr()}`);
    if (Date.now() > deadline) throw new Error(`upstream-sim wrote no port in time:\n${started.stderr()}`);
    await sleep(25);
  }
  return { port: Number(readFileSync(portFile, "utf8").trim()), stop: started.stop };
}

/**
 * The upstream simulator accepting `upstream` ({account, password}), and the fake broker, with a
 * test authority made in `dir`, that signs `account` ({username, password}) in with credentials
 * for that simulator: the servers a sign-in and a running relay meet. `build` names the tools
 * (buildFromEnv). Resolves with the broker, `programEnv` (what points the test build at the
 * broker and its authority) and `stop()`, which ends both.
 */
export async function startSignInServers({ build, dir, account, upstream }) {
  const pki = await makeTestPki(dir);
  const { account: user, password } = upstream;
  const sim = await startUpstreamSim(build.upstreamSim, { account: user, password, geoHost: build.geoHost, dir });
  const creds = { username: user, password, host: "127.0.0.1", port: sim.port, defaultCountry: "us", defaultGeo: "city_new_york" };
  let broker;
  try {
    broker = await startFakeBroker(build.fakeBroker, {
      pki,
      dir,
      flags: [
        "--creds-body", JSON.stringify(creds),
        "--account-username", account.username,
        "--account-password", account.password,
      ],
    });
  } catch (error) {
    await sim.stop();
    throw error;
  }
  return {
    broker,
    programEnv: { TARNWICK_TEST_BROKER_ORIGIN: broker.origin, TARNWICK_TEST_ROOTS: pki.ca },
    stop: async () => {
      await broker.stop();
      await sim.stop();
    },
  };
}

/** A plain HTTP server on 127.0.0.1 answering `answer(request)`'s text; `hits` lists the paths asked for. */
export async function startLoopbackServer(answer = () => "") {
  const hits = [];
  const server = createServer((request, response) => {
    hits.push(request.url);
    response.end(answer(request));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    port: server.address().port,
    origin: `http://127.0.0.1:${server.address().port}`,
    hits,
    stop: () => new Promise((done) => server.close(done)),
  };
}

/**
 * A TCP server on 127.0.0.1 that sends back what it receives and never closes a connection first,
 * so that a tunnel to it stays open until the other side ends it.
 */
export async function startEchoServer() {
  const connections = new Set();
  const server = createTcpServer((socket) => {
    connections.add(socket);
    socket.once("close", () => connections.delete(socket));
    // A reset from the other side is how some tunnels end; it only ends this connection.
    socket.on("error", () => {});
    socket.pipe(socket);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    port: server.address().port,
    stop: () =>
      new Promise((done) => {
        for (const socket of connections) socket.destroy();
        server.close(done);
      }),
  };
}
