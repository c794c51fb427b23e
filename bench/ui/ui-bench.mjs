// The front end's benchmark: the gzipped size of the built script and style sheet, and in
// Debian's Chromium, through the real command bridge serving the built page, the time the Traffic
// view takes to render one poll of 5,000 domains with 50 of them changed, next to one with none
// changed. Only traffic_snapshot is answered by the bench (the bridge's own meter can't be made to
// hold 5,000 domains); every other command reaches the bridge. The programs and the browser come
// from the browser tests' harness, which reads their paths from the same environment variables
// (TARNWICK_IPC_BRIDGE, TARNWICK_UPSTREAM_SIM, TARNWICK_GEO_HOST; build/default without them).
// Run by scripts/bench --only ui.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { configFromEnv, startStack } from '../../ui/e2e/harness.mjs';
import { Traffic } from './traffic.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const uiDir = join(root, 'ui');
const distDir = join(uiDir, 'dist');

const sizeTargetKb = 30;
const domainCount = 5000;
const changedCount = 50;
const warmupRounds = 3;
const pollBoundMs = 10_000;

function usage() {
  process.stderr.write('usage: node bench/ui/ui-bench.mjs [--polls N]\n');
  process.exit(2);
}

function parseOptions(args) {
  const options = { polls: 20 };
  for (let i = 0; i < args.length; i += 2) {
    if (args[i] === '--polls' && /^[1-9]\d*$/.test(args[i + 1] ?? '')) options.polls = Number(args[i + 1]);
    else usage();
  }
  return options;
}

// --- the built files ---------------------------------------------------------------------------

// What the build reads, as CMake's front-end target lists it: the sources without their tests.
function newestSource() {
  let newest = 0;
  const visit = (path) => {
    const stat = statSync(path);
    if (stat.isDirectory()) {
      for (const name of readdirSync(path)) visit(join(path, name));
    } else if (!/\.test\.tsx?$/.test(path)) {
      newest = Math.max(newest, stat.mtimeMs);
    }
  };
  visit(join(uiDir, 'src'));
  for (const name of ['index.html', 'vite.config.ts', 'tsconfig.json', 'package-lock.json']) {
    visit(join(uiDir, name));
  }
  return newest;
}

function buildIfStale() {
  const page = join(distDir, 'index.html');
  if (existsSync(page) && statSync(page).mtimeMs >= newestSource()) return;
  process.stderr.write('ui-bench: building the front end (ui/dist is missing or older than its sources)\n');
  try {
    execFileSync('npm', ['run', '--silent', 'build'], { cwd: uiDir, stdio: 'pipe' });
  } catch (error) {
    throw new Error(`the front end does not build:\n${error.stdout ?? ''}${error.stderr ?? ''}`);
  }
}

// The script and the style sheet the page loads, as they would travel compressed.
function builtSizes() {
  const page = readFileSync(join(distDir, 'index.html'), 'utf8');
  const files = [...new Set(page.match(/assets\/index-[\w-]+\.(?:js|css)/g) ?? [])].sort();
  if (!files.some((f) => f.endsWith('.js')) || !files.some((f) => f.endsWith('.css'))) {
    throw new Error('ui/dist/index.html names no index-*.js and index-*.css');
  }
  return files.map((file) => {
    const bytes = readFileSync(join(distDir, file));
    const gzip = gzipSync(bytes, { level: 9 }).length;
    return { name: file.replace('assets/', ''), raw: bytes.length, gzip };
  });
}

// --- the Traffic view --------------------------------------------------------------------------

const changedLabel = `${changedCount} of ${domainCount.toLocaleString('en-US')} changed`;
// The first two differ in whether the grown domains move up the table, as the meter's order
// makes them do: the second shows what skipping unchanged rows leaves, the first adds the moves.
const kinds = [
  { label: `${changedLabel}, some moving up`, move: changedCount },
  { label: `${changedLabel}, order kept`, move: changedCount, inPlace: true },
  { label: 'nothing changed', move: 0 },
  { label: 'every row changed', move: domainCount },
];
const still = kinds.findIndex((kind) => kind.move === 0);

const phases = [
  { label: 'parse', from: 'answered', to: 'parsed' },
  { label: 'render', from: 'parsed', to: 'committed' },
  { label: 'layout', from: 'committed', to: 'laidOut' },
  { label: 'total', from: 'answered', to: 'laidOut' },
  { label: 'to paint', from: 'answered', to: 'painted' },
];

// The bench's answer to the page's next traffic_snapshot poll: each new snapshot is tagged for one
// poll only, so the page's timings of a later poll of the same snapshot can't overwrite its own.
class Answers {
  constructor(body) {
    this.next = { tag: 'repeat', body };
    this.count = 0;
  }

  serve(body) {
    this.count += 1;
    this.next = { tag: `poll-${this.count}`, body };
    return this.next.tag;
  }

  take() {
    const answer = this.next;
    this.next = { tag: 'repeat', body: answer.body };
    return answer;
  }
}

async function signIn(page, stack) {
  await page.goto(stack.pageUrl);
  await page.fill('input[name=username]', stack.gate.username);
  await page.fill('input[name=password]', stack.gate.password);
  await page.click('button[type=submit]');
  await page.getByRole('button', { name: 'Traffic', exact: true }).waitFor();
}

// The rows the table draws, as "domain count", from the top of the table down.
const drawnRows = (page) =>
  page.$$eval('tr[data-domain]', (trs) =>
    trs.map((tr) => `${tr.dataset.domain} ${tr.cells[1]?.textContent?.replace(/\D/g, '')}`),
  );

// The drawn rows must be the bench's last snapshot, row for row from where they start, or the
// timings were of something else; scrolled to the end, the table must end with its last domain.
async function checkTable(page, traffic) {
  const expected = traffic.domains.map((d) => `${d.domain} ${d.requests}`);
  const check = async (where) => {
    const rows = await drawnRows(page);
    const start = expected.indexOf(rows[0]);
    if (rows.length === 0 || start < 0) throw new Error(`${where}, the table shows none of the snapshot's rows`);
    const wrong = rows.findIndex((row, i) => row !== expected[start + i]);
    if (wrong >= 0) {
      throw new Error(`${where}, row ${start + wrong + 1} of the table reads "${rows[wrong]}", not "${expected[start + wrong]}"`);
    }
    return rows;
  };
  await check('at the top');
  await page.locator('.main').evaluate((main) => main.scrollTo(0, main.scrollHeight));
  await page.waitForFunction((last) => document.querySelector('tr[data-domain]:last-of-type')?.dataset.domain === last,
    traffic.domains.at(-1).domain, { timeout: pollBoundMs });
  await check('scrolled to the end');
  await page.locator('.main').evaluate((main) => main.scrollTo(0, 0));
}

// Signs in, opens the Traffic view on the first snapshot and returns the longest hold of the
// page from the click until the first rows are drawn, and a function that serves the next
// snapshot of a kind and answers the page's timings of its poll.
async function openTraffic(page, stack, traffic) {
  await page.addInitScript({ path: join(here, 'probe.js') });
  const answers = new Answers(traffic.answer());
  await page.route('**/ipc/traffic_snapshot', (route) => {
    const { tag, body } = answers.take();
    return route.fulfill({
      status: 200,
      headers: { 'content-type': 'application/json', 'cache-control': 'no-store', 'x-bench-poll': tag },
      body,
    });
  });
  await signIn(page, stack);
  await page.evaluate(() => window.__uiBench.takeLongestGap());
  await page.getByRole('button', { name: 'Traffic', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('tr[data-domain]') !== null, null, {
    polling: 'raf',
    timeout: pollBoundMs,
  });
  const opening = await page.evaluate(() => window.__uiBench.takeLongestGap());
  const poll = async (kind) => {
    if (kind.move > 0) traffic.move(kind.move, { inPlace: kind.inPlace });
    const tag = answers.serve(traffic.answer());
    await page.waitForFunction((t) => window.__uiBench.results.has(t), tag, {
      polling: 50,
      timeout: pollBoundMs,
    });
    return page.evaluate((t) => window.__uiBench.results.get(t), tag);
  };
  return { opening, poll };
}

async function measurePolls(options, stack) {
  const page = await stack.browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const traffic = new Traffic(domainCount);
  const { opening, poll } = await openTraffic(page, stack, traffic);
  const verify = (on) => page.evaluate((v) => (window.__uiBench.verify = v), on);

  const timings = kinds.map(() => []);
  const rounds = warmupRounds + options.polls;
  process.stderr.write(`ui-bench: ${rounds * kinds.length} polls, one a second as the view asks\n`);
  // The warm-up rounds also check that the commit mark comes after the whole render.
  await verify(true);
  // All kinds in turn, so that the load of the machine touches them alike.
  for (let round = 0; round < rounds; round++) {
    if (round === warmupRounds) {
      await verify(false);
      await page.evaluate(() => window.__uiBench.takeLongestGap());
    }
    for (const [index, kind] of kinds.entries()) {
      const timing = await poll(kind);
      if (round >= warmupRounds) {
        timings[index].push(timing);
      } else if (timing.late > 0 || (kind.move === domainCount && timing.byCommit === 0)) {
        throw new Error(
          `a poll (${kind.label}) changed the DOM ${timing.byCommit} times by the commit mark ` +
            `and ${timing.late} times after it`,
        );
      }
    }
  }
  const polling = await page.evaluate(() => window.__uiBench.takeLongestGap());
  await checkTable(page, traffic);
  if (pageErrors.length > 0) throw new Error(`the page failed: ${pageErrors.join('; ')}`);
  return { version: stack.browser.version(), timings, holds: { opening, polling } };
}

// --- the report --------------------------------------------------------------------------------

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const kb = (bytes) => `${(bytes / 1000).toFixed(2)} KB`;
const labelWidth = 44;
const columnWidth = 11;
const line = (label, cells) =>
  `${label.padEnd(labelWidth)}${cells.map((c) => c.padStart(columnWidth)).join('')}\n`;

function printSizes(out, sizes) {
  const total = { name: 'together', raw: 0, gzip: 0 };
  for (const size of sizes) {
    total.raw += size.raw;
    total.gzip += size.gzip;
  }
  out.write(line('built file', ['as built', 'gzip -9']));
  for (const size of [...sizes, total]) out.write(line(size.name, [kb(size.raw), kb(size.gzip)]));
  return total.gzip;
}

function printPolls(out, timings) {
  const medians = timings.map((list) => phases.map((p) => median(list.map((t) => t[p.to] - t[p.from]))));
  out.write(line('one Traffic poll, ms from its answer', phases.map((p) => p.label)));
  kinds.forEach((kind, k) => out.write(line(kind.label, medians[k].map((ms) => ms.toFixed(2)))));
  // A phase that takes next to nothing when nothing changed makes no ratio worth printing.
  out.write(`\nas a ratio to ${kinds[still].label}\n`);
  kinds.forEach((kind, k) => {
    if (k === still) return;
    const ratios = medians[k].map((ms, p) => {
      const base = medians[still][p];
      return base >= 1 ? `${(ms / base).toFixed(2)}x` : '-';
    });
    out.write(line(kind.label, ratios));
  });
  out.write(
    '(parse: the answer read and parsed; render: the view stores it and Preact brings the DOM up to date;\n' +
      ' layout: style and layout; total: the three together; to paint: until the next frame is drawn,\n' +
      ' in steps of the frame rate)\n',
  );
}

function printHolds(out, holds) {
  out.write('\nthe longest hold of the page, ms: the longest gap between the turns of a 20 ms timer in it\n');
  out.write(line('opening the view, until its first rows', [holds.opening.toFixed(0)]));
  out.write(line('the measured polls, all kinds', [holds.polling.toFixed(0)]));
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  buildIfStale();
  const sizes = builtSizes();
  const stack = await startStack({ ...configFromEnv(), dist: distDir });
  let measured;
  try {
    measured = await measurePolls(options, stack);
  } finally {
    await stack.close();
  }

  const out = process.stdout;
  const count = domainCount.toLocaleString('en-US');
  out.write(
    `\nfront-end benchmark: the built files, and the Traffic view with ${count} domains in Chromium ` +
      `${measured.version} (headless)\nthrough ipc-bridge, median of ${options.polls} polls of each kind, ` +
      'all kinds in turn; KB = 1,000 bytes\n\n',
  );
  const gzipped = printSizes(out, sizes);
  out.write('\n');
  printPolls(out, measured.timings);
  printHolds(out, measured.holds);
  const ok = gzipped <= sizeTargetKb * 1000;
  const target = `script and style sheet gzipped <= ${sizeTargetKb} KB`;
  out.write(`\ntargets:\n  ${ok ? 'PASS' : 'MISS'}  ${target.padEnd(48)} ${kb(gzipped)}\n`);
  return ok ? 0 : 1;
}

main().then(
  (status) => process.exit(status),
  (error) => {
    process.stderr.write(`ui-bench: ${error.message}\n`);
    process.exit(1);
  },
);
