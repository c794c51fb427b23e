// The Traffic view with thousands of domains, in Debian's Chromium against the real bridge: the
// table draws only the rows in and near the scrolled view, yet every domain can be scrolled to
// with its row and buttons where the whole table would have it, and a poll redraws only what
// changed. Only traffic_snapshot is answered by the test (the bridge's own meter is not made to
// hold thousands of domains); routing and clearing reach the bridge.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startStack } from "./harness.mjs";

const wide = { width: 900, height: 620 };
const narrow = { width: 820, height: 560 };
const waitMs = 15_000;
const domainCount = 5000;

/** A snapshot of `count` domains in the program's order (bytes descending). */
function snapshotOf(count) {
  const domains = Array.from({ length: count }, (_, i) => ({
    domain: `host-${String(i).padStart(4, "0")}.many.example`,
    requests: count - i,
    bytes: (count - i) * 1000,
  }));
  const totalRequests = domains.reduce((sum, d) => sum + d.requests, 0);
  const totalBytes = domains.reduce((sum, d) => sum + d.bytes, 0);
  return { domains, totalRequests, totalBytes };
}

describe("the Traffic view with thousands of domains", { timeout: 300_000 }, () => {
  let stack;
  let page;
  let shotsDir;
  let served = snapshotOf(domainCount);

  before(async () => {
    stack = await startStack();
    shotsDir = stack.config.shotsDir;
    mkdirSync(shotsDir, { recursive: true });
    const context = await stack.browser.newContext({ viewport: wide });
    page = await context.newPage();
    page.setDefaultTimeout(waitMs);
    await page.route("**/ipc/traffic_snapshot", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value: served }) }),
    );
    await page.goto(stack.pageUrl);
    await page.fill("input[name=username]", stack.gate.username);
    await page.fill("input[name=password]", stack.gate.password);
    await page.click("button[type=submit]");
    await page.getByRole("button", { name: "Traffic", exact: true }).click();
    await page.locator("tr[data-domain]").first().waitFor();
  });

  after(async () => {
    await stack?.close();
  });

  const settle = () =>
    page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const scrollMain = async (to) => {
    await page.locator(".main").evaluate((main, y) => main.scrollTo(0, y === "end" ? main.scrollHeight : y), to);
    await settle();
  };

  // Where the drawn rows sit: each must be where the whole table would put it (its index times
  // one row's height below the body's top), and together they must cover the part of the body
  // that the main area shows.
  const placement = () =>
    page.evaluate((domains) => {
      const main = document.querySelector(".main");
      const body = document.querySelector(".traffic-table tbody");
      const rows = [...body.querySelectorAll("tr[data-domain]")];
      const top = body.getBoundingClientRect().top;
      const stride = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
      const index = (row) => domains.indexOf(row.dataset.domain);
      const misplaced = rows
        .filter((row) => Math.abs(row.getBoundingClientRect().top - top - index(row) * stride) > 1)
        .map((row) => row.dataset.domain);
      const view = main.getBoundingClientRect();
      const seenTop = Math.max(view.top + main.clientTop, top);
      const seenBottom = Math.min(view.top + main.clientTop + main.clientHeight, body.getBoundingClientRect().bottom);
      return {
        drawn: rows.length,
        first: index(rows[0]),
        last: index(rows.at(-1)),
        misplaced,
        bodyHeightPastRows: Math.round(body.getBoundingClientRect().height - domains.length * stride),
        covered: rows[0].getBoundingClientRect().top <= seenTop && rows.at(-1).getBoundingClientRect().bottom >= seenBottom,
      };
    }, served.domains.map((d) => d.domain));

  it("draws far fewer rows than it has, each where the whole table would have it", async () => {
    const at = await placement();
    assert.ok(at.drawn < 100, `${at.drawn} rows drawn of ${domainCount}`);
    assert.equal(at.first, 0);
    assert.deepEqual(at.misplaced, []);
    assert.ok(Math.abs(at.bodyHeightPastRows) <= 1, `the body is as tall as every row: ${JSON.stringify(at)}`);
    assert.ok(at.covered, JSON.stringify(at));
    await page.getByText(`${served.totalRequests.toLocaleString("en-US")} conns`, { exact: true }).waitFor();
    await page.screenshot({ path: join(shotsDir, "traffic-many-top.png") });
  });

  it("shows the rows at a jump to the middle and at the end, where a click routes the last domain", async () => {
    await scrollMain(120_000);
    let at = await placement();
    assert.ok(at.first > 2000 && at.drawn < 100, JSON.stringify(at));
    assert.deepEqual(at.misplaced, []);
    assert.ok(at.covered, JSON.stringify(at));

    await scrollMain("end");
    at = await placement();
    assert.equal(at.last, domainCount - 1, JSON.stringify(at));
    assert.ok(at.covered && at.drawn < 100, JSON.stringify(at));
    const last = served.domains.at(-1).domain;
    const row = page.locator(`tr[data-domain="${last}"]`);
    assert.ok(await row.getByRole("button", { name: "Direct", exact: true }).isVisible());
    await row.getByRole("button", { name: "Proxy", exact: true }).click();
    await page.getByText(`${last} → proxied. Relaunch Chrome from Status to apply.`, { exact: true }).waitFor();
    const rules = await stack.ipc("get_rules");
    assert.ok(rules.rules.some((r) => r.pattern === last && r.target === "proxy"), JSON.stringify(rules.rules));
    await page.screenshot({ path: join(shotsDir, "traffic-many-end.png") });
  });

  it("keeps the view covered at a narrower window", async () => {
    await page.setViewportSize(narrow);
    await scrollMain(60_000);
    const at = await placement();
    assert.ok(at.covered && at.drawn < 100, JSON.stringify(at));
    assert.deepEqual(at.misplaced, []);
    await page.setViewportSize(wide);
  });

  it("redraws at a poll only the row whose count moved", async () => {
    await scrollMain(0);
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
    await scrollMain("end");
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
