// The Traffic view with thousands of domains, in Debian's Chromium against the real bridge: the
// table draws only the rows in and near the scrolled view, yet every domain can be scrolled to
// with its row and buttons where the whole table would have it, and a poll redraws only what
// changed. It still reads as one table: its columns stand still while it scrolls, a row's button
// keeps the keyboard's focus however far the table scrolls from it, and it tells how many rows
// it has. Only traffic_snapshot is answered by the test (the bridge's own meter is not made to
// hold thousands of domains); routing and clearing reach the bridge.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startStack } from "./harness.mjs";

const wide = { width: 900, height: 620 };
const narrow = { width: 820, height: 560 };
// A maximised window: the drawn range must cover the whole of a tall view, past its margin.
const tall = { width: 1100, height: 1400 };
const waitMs = 15_000;
const domainCount = 5000;

/** A snapshot of `count` domains in the program's order (bytes descending). */
function snapshotOf(count) {
  const domains = Array.from({ length: count }, (_, i) => ({
    domain: `host-${String(i).padStart(4, "0")}.many.example`,
    requests: count - i,
    bytes: (count - i) * 1000,
  }));
  return withTotals(domains);
}

function withTotals(domains) {
  const totalRequests = domains.reduce((sum, d) => sum + d.requests, 0);
  const totalBytes = domains.reduce((sum, d) => sum + d.bytes, 0);
  return { domains, totalRequests, totalBytes };
}

/**
 * Long names and the largest figures the columns must hold at the top, short ones further down:
 * a table whose columns followed the rows it draws would change its layout while it scrolls.
 */
function longFirst(count) {
  const gib = 1024 ** 3;
  const domains = Array.from({ length: count }, (_, i) => {
    if (i < 40) {
      return {
        domain: `a-very-long-subdomain-name-${i}.cdn-edge-cache.some-long-provider.example`,
        requests: 12_345_678_901 - i,
        bytes: 1023.99 * gib - i,
      };
    }
    const rest = count - i;
    return { domain: `h${i}.ex`, requests: rest, bytes: rest };
  });
  return withTotals(domains);
}

async function openTraffic(stack, viewport, served) {
  const context = await stack.browser.newContext({ viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(waitMs);
  await page.route("**/ipc/traffic_snapshot", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value: served() }) }),
  );
  await page.goto(stack.pageUrl);
  await page.fill("input[name=username]", stack.gate.username);
  await page.fill("input[name=password]", stack.gate.password);
  await page.click("button[type=submit]");
  await page.getByRole("button", { name: "Traffic", exact: true }).click();
  await page.locator("tr[data-domain]").first().waitFor();
  return page;
}

/**
 * Waits until the main area's scroll position and the rows drawn have not changed for a few
 * frames: a smooth scroll (some keys start one) or a resize may take several frames to end.
 */
const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        const main = document.querySelector(".main");
        const shape = () => {
          const body = document.querySelector(".traffic-table tbody");
          const rows = [...(body?.children ?? [])].map((row) => row.dataset.domain ?? row.cells[0]?.style.height);
          return `${main.scrollTop} ${rows.join()}`;
        };
        let last = shape();
        let still = 0;
        const frame = () => {
          const now = shape();
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= 3) done();
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );

/** Presses `key` and waits until the scroll it starts has ended. */
async function press(page, key) {
  await page.keyboard.press(key);
  await settle(page);
}

/** Scrolls the main area to `to`: a position in px, "middle" or "end". */
async function scrollMain(page, to) {
  await page.locator(".main").evaluate((main, y) => {
    const end = main.scrollHeight - main.clientHeight;
    main.scrollTo(0, y === "end" ? end : y === "middle" ? end / 2 : y);
  }, to);
  await settle(page);
}

const scrollTop = (page) => page.locator(".main").evaluate((main) => main.scrollTop);

// Where the drawn rows sit: each must be where the whole table would put it (its index times
// one row's height below the body's top), and every row that the main area shows must be drawn.
const placement = (page, served) =>
  page.evaluate((domains) => {
    const at = new Map(domains.map((domain, i) => [domain, i]));
    const main = document.querySelector(".main");
    const body = document.querySelector(".traffic-table tbody");
    const rows = [...body.querySelectorAll("tr[data-domain]")];
    const top = body.getBoundingClientRect().top;
    const index = (row) => at.get(row.dataset.domain);
    // One row's height, between two rows drawn one after the other (a row kept drawn for the
    // focus may stand apart from the others).
    const pair = rows.findIndex((row, i) => i + 1 < rows.length && index(rows[i + 1]) === index(row) + 1);
    const stride = rows[pair + 1].getBoundingClientRect().top - rows[pair].getBoundingClientRect().top;
    const misplaced = rows
      .filter((row) => Math.abs(row.getBoundingClientRect().top - top - index(row) * stride) > 1)
      .map((row) => row.dataset.domain);
    const view = main.getBoundingClientRect();
    const seenTop = Math.max(view.top + main.clientTop, top);
    const seenBottom = Math.min(view.top + main.clientTop + main.clientHeight, body.getBoundingClientRect().bottom);
    const drawn = new Set(rows.map(index));
    const blank = [];
    for (let i = Math.floor((seenTop - top) / stride); i < Math.ceil((seenBottom - top) / stride); i += 1) {
      if (!drawn.has(i)) blank.push(i);
    }
    return {
      drawn: rows.length,
      first: Math.min(...drawn),
      last: Math.max(...drawn),
      misplaced,
      blank: blank.length > 6 ? [...blank.slice(0, 3), "…", ...blank.slice(-3)] : blank,
      bodyHeightPastRows: Math.round(body.getBoundingClientRect().height - domains.length * stride),
    };
  }, served.domains.map((d) => d.domain));

describe("the Traffic view with thousands of domains", { timeout: 300_000 }, () => {
  let stack;
  let page;
  let shotsDir;
  let served = snapshotOf(domainCount);

  before(async () => {
    stack = await startStack();
    shotsDir = stack.config.shotsDir;
    mkdirSync(shotsDir, { recursive: true });
    page = await openTraffic(stack, wide, () => served);
  });

  after(async () => {
    await stack?.close();
  });

  it("draws far fewer rows than it has, each where the whole table would have it", async () => {
    const at = await placement(page, served);
    assert.ok(at.drawn < 100, `${at.drawn} rows drawn of ${domainCount}`);
    assert.equal(at.first, 0);
    assert.deepEqual(at.misplaced, []);
    assert.deepEqual(at.blank, [], JSON.stringify(at));
    assert.ok(Math.abs(at.bodyHeightPastRows) <= 1, `the body is as tall as every row: ${JSON.stringify(at)}`);
    await page.getByText(`${served.totalRequests.toLocaleString("en-US")} conns`, { exact: true }).waitFor();
    await page.screenshot({ path: join(shotsDir, "traffic-many-top.png") });
  });

  it("shows the rows at a jump to the middle and at the end, where a click routes the last domain", async () => {
    await scrollMain(page, 120_000);
    let at = await placement(page, served);
    assert.ok(at.first > 2000 && at.drawn < 100, JSON.stringify(at));
    assert.deepEqual(at.misplaced, []);
    assert.deepEqual(at.blank, [], JSON.stringify(at));

    await scrollMain(page, "end");
    at = await placement(page, served);
    assert.equal(at.last, domainCount - 1, JSON.stringify(at));
    assert.ok(at.drawn < 100, JSON.stringify(at));
    assert.deepEqual(at.blank, [], JSON.stringify(at));
    const last = served.domains.at(-1).domain;
    const row = page.locator(`tr[data-domain="${last}"]`);
    assert.ok(await row.getByRole("button", { name: "Direct", exact: true }).isVisible());
    await row.getByRole("button", { name: "Proxy", exact: true }).click();
    await page.getByText(`${last} → proxied. Relaunch Chrome from Status to apply.`, { exact: true }).waitFor();
    const rules = await stack.ipc("get_rules");
    assert.ok(rules.rules.some((r) => r.pattern === last && r.target === "proxy"), JSON.stringify(rules.rules));
    await page.screenshot({ path: join(shotsDir, "traffic-many-end.png") });
  });

  it("leaves no row of the view blank at the narrowest window and a tall one, top to end", async () => {
    for (const [name, size] of [["narrow", narrow], ["tall", tall]]) {
      await page.setViewportSize(size);
      for (const to of [0, 60_000, "middle", "end"]) {
        await scrollMain(page, to);
        const at = await placement(page, served);
        const where = `${name} at ${to}: ${JSON.stringify(at)}`;
        assert.deepEqual(at.blank, [], where);
        assert.deepEqual(at.misplaced, [], where);
        assert.ok(at.drawn < 100, where);
      }
      await page.screenshot({ path: join(shotsDir, `traffic-many-${name}-end.png`) });
    }
    await page.setViewportSize(wide);
    await settle(page);
  });

  it("redraws at a poll only the row whose count moved", async () => {
    // The routing notice above the table moves it, and the rows drawn with it, when it goes.
    await page.locator(".notice.accent").waitFor({ state: "detached" });
    await scrollMain(page, 0);
    const changed = served.domains[2].domain;
    const outside = await page.evaluate((domain) => {
      window.__changedOutside = [];
      const observer = new MutationObserver((records) => {
        for (const record of records) {
          const node = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
          const row = node?.closest("tr[data-domain]");
          // The heading's totals change with every poll that counts more.
          if (row?.dataset.domain !== domain && !node?.closest(".heading-row")) window.__changedOutside.push(node?.outerHTML?.slice(0, 80));
        }
      });
      observer.observe(document.querySelector(".traffic-table"), { subtree: true, childList: true, characterData: true, attributes: true });
      window.__stopWatch = () => observer.disconnect();
      return window.__changedOutside.length;
    }, changed);
    assert.equal(outside, 0);
    served = structuredClone(served);
    served.domains[2].requests += 1;
    served.totalRequests += 1;
    const shows = (domain, count) =>
      page.waitForFunction(
        ([d, n]) => document.querySelector(`tr[data-domain="${d}"]`)?.cells[1]?.textContent === n,
        [domain, count.toLocaleString("en-US")],
      );
    await shows(changed, served.domains[2].requests);
    // A later poll that moves only the heading's total changes no row either.
    served = { ...served, totalRequests: served.totalRequests + 1 };
    await page.getByText(`${served.totalRequests.toLocaleString("en-US")} conns`, { exact: true }).waitFor();
    const changedOutside = await page.evaluate(() => {
      window.__stopWatch();
      return window.__changedOutside;
    });
    assert.deepEqual(changedOutside, []);
  });

  it("empties at Clear and draws a short table again from wherever it was scrolled", async () => {
    await scrollMain(page, "end");
    await page.route("**/ipc/traffic_clear", (route) => {
      served = snapshotOf(0);
      return route.continue();
    });
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByText(/^No proxied traffic yet\./).waitFor();
    assert.equal(await page.locator("tr[data-domain]").count(), 0);

    served = snapshotOf(3);
    await page.locator("tr[data-domain]").nth(2).waitFor();
    const drawn = await page.locator("tr[data-domain]").evaluateAll((rows) => rows.map((r) => r.dataset.domain));
    assert.deepEqual(drawn, served.domains.map((d) => d.domain));
    assert.equal(await page.locator("tr.spacer").count(), 0);
  });
});

describe("the Traffic table with its longest rows at the top", { timeout: 300_000 }, () => {
  const served = longFirst(1500);
  let stack;
  let page;
  let shotsDir;

  before(async () => {
    stack = await startStack();
    shotsDir = stack.config.shotsDir;
    mkdirSync(shotsDir, { recursive: true });
    page = await openTraffic(stack, narrow, () => served);
  });

  after(async () => {
    await stack?.close();
  });

  const positions = ["top", "middle", "end"];
  const scrollToPosition = (position) => scrollMain(page, position === "top" ? 0 : position);

  /** Where each heading sits and how wide it is, and whether every drawn cell holds its text. */
  const columns = () =>
    page.evaluate(() => {
      const table = document.querySelector(".traffic-table");
      const round = (px) => Math.round(px * 100) / 100;
      const headings = [...table.tHead.rows[0].cells].map((th) => {
        const box = th.getBoundingClientRect();
        return `${th.textContent} ${round(box.left)}+${round(box.width)}`;
      });
      const rows = [...table.querySelectorAll("tr[data-domain]")];
      const spill = [];
      for (const row of rows) {
        const [domain, conns, bytes, route] = row.cells;
        for (const cell of [conns, bytes]) {
          if (cell.scrollWidth > cell.clientWidth) spill.push(`${cell.textContent} spills from its cell`);
        }
        const cellBox = route.getBoundingClientRect();
        for (const button of route.querySelectorAll("button")) {
          const box = button.getBoundingClientRect();
          if (box.left < cellBox.left + 12 - 0.5 || box.right > cellBox.right - 12 + 0.5) {
            spill.push(`${row.dataset.domain}'s ${button.textContent} leaves its cell's padding`);
          }
        }
        if (domain.getBoundingClientRect().width > 280.5) spill.push(`${row.dataset.domain}'s cell is wider than 280px`);
      }
      const first = rows[0].cells[0].firstElementChild;
      return {
        headings,
        spill: spill.slice(0, 5),
        firstDomainCut: first.scrollWidth > first.clientWidth && getComputedStyle(first).textOverflow === "ellipsis",
      };
    });

  it("keeps every column where it is from the top to the end, at the narrowest window and a tall one", async () => {
    for (const [name, size] of [["narrow", narrow], ["tall", tall]]) {
      await page.setViewportSize(size);
      const seen = {};
      for (const position of positions) {
        await scrollToPosition(position);
        const at = await columns();
        assert.deepEqual(at.spill, [], `${name} at the ${position}`);
        if (position === "top") assert.ok(at.firstDomainCut, `${name}: the long domain ends in an ellipsis`);
        seen[position] = at.headings;
        await page.screenshot({ path: join(shotsDir, `traffic-long-${name}-${position}.png`) });
      }
      assert.deepEqual(seen.middle, seen.top, `${name}: the middle against the top`);
      assert.deepEqual(seen.end, seen.top, `${name}: the end against the top`);
    }
    await page.setViewportSize(narrow);
    await settle(page);
  });

  it("tells how many rows it has and where each drawn row stands", async () => {
    for (const position of positions) {
      await scrollToPosition(position);
      const aria = await page.evaluate((domains) => {
        const table = document.querySelector(".traffic-table");
        const rows = [...table.querySelectorAll("tr[data-domain]")];
        return {
          rowCount: table.getAttribute("aria-rowcount"),
          headingRow: table.tHead.rows[0].getAttribute("aria-rowindex"),
          wrong: rows
            .filter((row) => row.getAttribute("aria-rowindex") !== String(domains.indexOf(row.dataset.domain) + 2))
            .map((row) => `${row.dataset.domain} at ${row.getAttribute("aria-rowindex")}`),
          spacersHidden: [...table.querySelectorAll("tr.spacer")].every((row) => row.getAttribute("aria-hidden") === "true"),
        };
      }, served.domains.map((d) => d.domain));
      assert.deepEqual(aria, { rowCount: "1501", headingRow: "1", wrong: [], spacersHidden: true }, position);
    }
  });

  const focused = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      const row = active?.closest("tr[data-domain]");
      return row ? `${row.dataset.domain} ${active.textContent}` : `${active?.tagName.toLowerCase()}, outside the rows`;
    });

  // From the top the kept row stays above the drawn ones; from the end it stays below them.
  for (const [start, row, keys, further] of [
    ["top", 0, [["PageDown", 6], ["ArrowDown", 3]], (was, now) => now > was],
    ["end", 1499, [["PageUp", 6], ["ArrowUp", 3]], (was, now) => now < was],
  ]) {
    it(`keeps the focus on a row's button at the ${start} while ${keys.map(([key]) => key).join(" and ")} scroll the table far from it`, async () => {
      await scrollToPosition(start);
      const domain = served.domains[row].domain;
      await page.locator(`tr[data-domain="${domain}"]`).getByRole("button", { name: "Proxy", exact: true }).focus();
      let was = await scrollTop(page);
      for (const [key, times] of keys) {
        for (let i = 1; i <= times; i += 1) {
          await press(page, key);
          const now = await scrollTop(page);
          assert.equal(await focused(), `${domain} Proxy`, `after ${key} ${i}`);
          assert.ok(further(was, now), `${key} ${i} scrolls on: ${was} to ${now}`);
          was = now;
        }
      }
      const at = await placement(page, served);
      assert.ok((start === "top" ? at.first === 0 : at.last === 1499) && at.drawn < 100, JSON.stringify(at));
      assert.deepEqual(at.misplaced, [], JSON.stringify(at));
      assert.deepEqual(at.blank, [], JSON.stringify(at));
      await page.screenshot({ path: join(shotsDir, `traffic-long-focus-from-${start}.png`) });
    });
  }

  it("keeps the focus on a row's button while Home and End jump the table away from it and back", async () => {
    for (const [start, row] of [["top", 0], ["end", 1499], ["middle", 750]]) {
      await scrollToPosition(start);
      const domain = served.domains[row].domain;
      await page.locator(`tr[data-domain="${domain}"]`).getByRole("button", { name: "Direct", exact: true }).focus();
      for (const key of ["End", "Home", "End"]) {
        await press(page, key);
        const where = `from the ${start}, after ${key}`;
        assert.equal(await focused(), `${domain} Direct`, where);
        const at = await placement(page, served);
        assert.equal(key === "Home" ? at.first : at.last, key === "Home" ? 0 : 1499, `${where}: ${JSON.stringify(at)}`);
        assert.deepEqual(at.misplaced, [], `${where}: ${JSON.stringify(at)}`);
        assert.deepEqual(at.blank, [], `${where}: ${JSON.stringify(at)}`);
      }
    }
  });

  it("goes on from the focused button after the wheel scrolled it away", async () => {
    await scrollToPosition("top");
    const first = served.domains[1].domain;
    await page.locator(`tr[data-domain="${first}"]`).getByRole("button", { name: "Direct", exact: true }).focus();
    await page.mouse.move(500, 300);
    await page.mouse.wheel(0, 4000);
    await page.waitForFunction(() => document.querySelector(".main").scrollTop > 3000);
    await settle(page);
    assert.equal(await focused(), `${first} Direct`);
    await page.keyboard.press("Tab");
    assert.equal(await focused(), `${first} Proxy`);
  });
});
