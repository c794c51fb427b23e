// How long the Traffic view holds the page's main thread in the program's own window (WebKitGTK)
// with thousands of domains in the relay's meter. The test build is driven as its desktop tests
// drive it (tests/desktop): signed in at the fake broker, the relay started, then plain GETs
// through the relay, one per domain, each to a loopback address of its own where nothing listens,
// so that the upstream simulator answers 502 at once and the meter counts the domain. Then a
// 20 ms timer runs in the page, the sidebar's "Traffic" is clicked, and for the next 8 seconds a
// few domains grow each second, as browsing makes them; the longest gap between the timer's turns
// is how long the page was held: at the opening (until the first rows are shown) and at the
// later polls. Every address is in 127.0.0.0/8.
// Run under a screen of its own: tests/gtk_shell/with-display node bench/desktop/traffic-window.mjs
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildFromEnv, invokeIn, startProgram } from "../../tests/desktop/program.mjs";
import { startSignInServers } from "../../tests/desktop/servers.mjs";
import { until } from "../../tests/desktop/webdriver.mjs";

const timerMs = 20;
const watchMs = 8_000;
const grownPerSecond = 50;
const parallel = 32;
const requestLimitMs = 10_000;
// Nothing listens on the discard port of these addresses: the simulator's dial is refused at once.
const deadPort = 9;

function parseOptions(args) {
  const options = { domains: 5000, runs: 3 };
  for (let i = 0; i < args.length; i += 2) {
    const value = Number(args[i + 1]);
    if (!Number.isInteger(value) || value < 1) usage();
    if (args[i] === "--domains") options.domains = value;
    else if (args[i] === "--runs") options.runs = value;
    else usage();
  }
  return options;
}

function usage() {
  process.stderr.write("usage: node bench/desktop/traffic-window.mjs [--domains N] [--runs N]\n");
  process.exit(2);
}

/** The n-th domain: a loopback address of its own, 127.1.0.0 and up. */
const domainOf = (n) => `127.${1 + (n >> 16)}.${(n >> 8) & 255}.${n & 255}`;

/** One plain GET through the relay on `port` to `host`; resolves with the relay's status. */
const getVia = (port, host) =>
  new Promise((done, fail) => {
    const asked = request(
      { host: "127.0.0.1", port, path: `http://${host}:${deadPort}/`, headers: { host: `${host}:${deadPort}` } },
      (answer) => {
        answer.resume();
        answer.once("end", () => done(answer.statusCode));
      },
    );
    asked.once("error", fail);
    asked.setTimeout(requestLimitMs, () => asked.destroy(new Error(`GET ${host} through the relay had no answer in time`)));
    asked.end();
  });

async function getAll(port, hosts) {
  let next = 0;
  const worker = async () => {
    while (next < hosts.length) await getVia(port, hosts[next++]);
  };
  await Promise.all(Array.from({ length: parallel }, worker));
}

// Started in the page: a 20 ms timer whose turns are recorded, then the click on "Traffic" in a
// task of its own, so that the click's own work counts as a gap too.
const probeScript = `
  const turns = [];
  const start = performance.now();
  const probe = { start, turns, shown: null };
  probe.timer = setInterval(() => {
    const now = performance.now();
    turns.push(now);
    if (probe.shown === null && document.querySelector("tr[data-domain]")) probe.shown = now;
  }, ${timerMs});
  window.__trafficProbe = probe;
  setTimeout(() => {
    window.__trafficProbe.clicked = performance.now();
    [...document.querySelectorAll(".nav-item")].find((b) => b.textContent === "Traffic").click();
  }, 0);
  return true;`;

const readProbe = `
  const probe = window.__trafficProbe;
  clearInterval(probe.timer);
  return {
    clicked: probe.clicked,
    shown: probe.shown,
    turns: probe.turns,
    rows: document.querySelectorAll("tr[data-domain]").length,
  };`;

/** The longest gap between the timer's turns that ends in (from, to], times as the page's clock. */
function longestGap(turns, from, to) {
  let longest = 0;
  let last = from;
  for (const turn of turns) {
    if (turn <= from) continue;
    if (turn > to) break;
    longest = Math.max(longest, turn - last);
    last = turn;
  }
  return longest;
}

async function oneRun(build, options, dir) {
  const account = { username: "bench-user", password: "bench-pass-3e7a" };
  const upstream = { account: "acct", password: "upstream-pw-bench" };
  const servers = await startSignInServers({ build, dir, account, upstream });
  const program = await startProgram({ dataHome: join(dir, "data-home"), env: servers.programEnv });
  const { session } = program;
  try {
    await session.findByText("Sign in to unlock the relay.");
    const [username] = await session.findAll('input[name="username"]');
    const [password] = await session.findAll('input[name="password"]');
    await username.type(account.username);
    await password.type(account.password);
    await (await session.findByText("Sign in")).click();
    await (await session.findByText("Start Relay")).click();
    await session.findByText("Connected");
    const relay = await invokeIn(session, "relay_status");
    const port = relay.value.port;

    const hosts = Array.from({ length: options.domains }, (_, n) => domainOf(n));
    await getAll(port, hosts);
    await until(
      () => invokeIn(session, "traffic_snapshot"),
      (s) => s.ok && s.value.domains.length >= options.domains,
      `${options.domains} domains in the meter`,
    );

    await session.execute(probeScript);
    const started = Date.now();
    let round = 0;
    while (Date.now() - started < watchMs) {
      const grown = Array.from({ length: grownPerSecond }, (_, i) => hosts[(round * 7919 + i * 104729) % hosts.length]);
      await getAll(port, grown);
      round += 1;
      await new Promise((done) => setTimeout(done, Math.max(0, started + round * 1000 - Date.now())));
    }
    const probe = await session.execute(readProbe);
    if (probe.shown === null) throw new Error(`the view showed no row in ${watchMs} ms`);
    const end = probe.clicked + watchMs;
    return {
      opening: longestGap(probe.turns, probe.clicked, probe.shown),
      polls: longestGap(probe.turns, probe.shown, end),
      all: longestGap(probe.turns, probe.clicked, end),
      shown: probe.shown - probe.clicked,
      rows: probe.rows,
    };
  } finally {
    await program.stop();
    await servers.stop();
  }
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const build = buildFromEnv();
  const runs = [];
  for (let i = 0; i < options.runs; i++) {
    const dir = mkdtempSync(join(tmpdir(), "tarnwick-traffic-bench-"));
    try {
      runs.push(await oneRun(build, options, dir));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    process.stderr.write(`traffic-window: run ${i + 1} of ${options.runs} done\n`);
  }
  const count = options.domains.toLocaleString("en-US");
  const out = process.stdout;
  out.write(
    `\nthe Traffic view in the program's window (WebKitGTK) with ${count} domains: the longest gap between ` +
      `the page's ${timerMs} ms timers, ms\n`,
  );
  const columns = ["opening", "later polls", "all 8 s", "rows shown at", "rows in DOM"];
  const line = (first, cells) => `${first.padEnd(6)}${cells.map((c) => String(c).padStart(15)).join("")}\n`;
  out.write(line("run", columns));
  runs.forEach((r, i) =>
    out.write(line(String(i + 1), [r.opening, r.polls, r.all, r.shown].map((ms) => ms.toFixed(0)).concat(r.rows))),
  );
  out.write(
    "(opening: from the click on \"Traffic\" until the first timer turn that finds a row, the first answer's\n" +
      ` render included; later polls: from then on, until ${watchMs} ms after the click, with ${grownPerSecond}` +
      " domains grown each second;\n all: the whole of it; rows in DOM: the table's rows at the end)\n",
  );
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`traffic-window: ${error.stack ?? error.message}\n`);
    process.exit(1);
  },
);
