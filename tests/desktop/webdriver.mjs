// A small WebDriver client for WebKitGTK's driver (WebKitWebDriver): the driver on a loopback port
// of its own, one session whose browser is the program, and the few commands the tests use.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export const driverPath = "/usr/bin/WebKitWebDriver";

// The key under which the protocol hands out element references.
const elementKey = "element-6066-11e4-a52e-4f735466cecf";

const readyLimitMs = 20_000;
const stopLimitMs = 5_000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/**
 * Asks `read` again and again until `accept` holds for its answer (an answer that throws counts as
 * not yet), and resolves with that answer; past the deadline, fails with the last one seen.
 */
export async function until(read, accept, what, timeoutMs = readyLimitMs) {
  const deadline = Date.now() + timeoutMs;
  let seen;
  while (Date.now() <= deadline) {
    seen = await Promise.resolve().then(read).catch((error) => error);
    if (!(seen instanceof Error) && accept(seen)) return seen;
    await sleep(50);
  }
  const last = seen instanceof Error ? seen.message : JSON.stringify(seen);
  throw new Error(`timed out waiting for ${what}; last seen: ${last}`);
}

/** A free port on 127.0.0.1, found by binding to port 0 and letting it go again. */
export function freeLoopbackPort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

/** A rejection of the protocol, with the driver's error code and message. */
export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${status} ${value?.error ?? ""}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

/** The driver, listening on 127.0.0.1 only; its browsers inherit `env`. */
export class Driver {
  static async start({ env = process.env, path = driverPath } = {}) {
    const port = await freeLoopbackPort();
    const child = spawn(path, [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "pipe"] });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    try {
      await driver.#waitUntilReady();
    } catch (error) {
      await driver.stop();
      throw error;
    }
    return driver;
  }

  #stderr = "";

  constructor(child, url) {
    this.child = child;
    this.url = url;
    this.exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      this.#stderr = (this.#stderr + chunk).slice(-8_000);
    });
  }

  /** What the driver wrote to its standard error lately. */
  get stderr() {
    return this.#stderr;
  }

  async #waitUntilReady() {
    const deadline = Date.now() + readyLimitMs;
    for (;;) {
      if (this.child.exitCode !== null) throw new Error(`the driver ended at start:\n${this.#stderr}`);
      try {
        const answer = await this.request("GET", "/status");
        if (answer?.ready) return;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`the driver did not get ready:\n${this.#stderr}`);
      await sleep(50);
    }
  }

  /** One command; resolves with the answer's `value`, rejects with a WebDriverError. */
  async request(method, path, body) {
    const response = await fetch(`${this.url}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    const value = text === "" ? null : JSON.parse(text).value;
    if (!response.ok) throw new WebDriverError(`${method} ${path}`, response.status, value);
    return value;
  }

  /** A session whose browser is `binary` started with `args`. */
  async newSession(binary, args = []) {
    const capabilities = { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } };
    const value = await this.request("POST", "/session", { capabilities });
    return new Session(this, value.sessionId);
  }

  /** Ends the driver, forcibly when it does not end by itself in time. */
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGTERM");
    const late = sleep(stopLimitMs).then(() => "late");
    if ((await Promise.race([this.exited, late])) === "late") {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }
}

/** An element of the page, as the driver refers to it. */
export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  #path(rest) {
    return `/element/${this.id}${rest}`;
  }

  click() {
    return this.session.command("POST", this.#path("/click"), {});
  }

  /** Types `text` into the element, key by key. */
  type(text) {
    return this.session.command("POST", this.#path("/value"), { text });
  }

  /** The text the element shows. */
  text() {
    return this.session.command("GET", this.#path("/text"));
  }

  /** The element's picture, as PNG bytes. */
  async screenshot() {
    return Buffer.from(await this.session.command("GET", this.#path("/screenshot")), "base64");
  }
}

const quoteXPath = (text) =>
  text.includes("'") ? `concat('${text.split("'").join("', \"'\", '")}')` : `'${text}'`;

/** One session: the program's window and its page. */
export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  command(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  async #find(using, value) {
    const found = await this.command("POST", "/elements", { using, value });
    return found.map((reference) => new Element(this, reference[elementKey]));
  }

  /** Every element that `selector` (CSS) matches, now. */
  findAll(selector) {
    return this.#find("css selector", selector);
  }

  /** Every element whose own text is `text` (spaces trimmed and joined), innermost first. */
  async findAllByText(text) {
    const exact = `normalize-space(.)=${quoteXPath(text)}`;
    return this.#find("xpath", `//*[${exact} and not(*[${exact}])]`);
  }

  /** The first element `selector` matches, waiting for one until `timeoutMs` has passed. */
  find(selector, timeoutMs) {
    return this.#waitForOne(() => this.findAll(selector), `an element matching ${selector}`, timeoutMs);
  }

  /** The first element showing `text`, waiting for one. */
  findByText(text, timeoutMs) {
    return this.#waitForOne(() => this.findAllByText(text), `an element showing "${text}"`, timeoutMs);
  }

  async #waitForOne(look, what, timeoutMs = readyLimitMs) {
    return (await until(look, (found) => found.length > 0, what, timeoutMs))[0];
  }

  /** Runs `script` (a function body) in the page with `args`; resolves with what it returns. */
  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  /** As `execute`, for a body that awaits: its promise's value is the answer. */
  executeAsync(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ thrown: String(e) }));`;
    return this.command("POST", "/execute/async", { script, args });
  }

  title() {
    return this.command("GET", "/title");
  }

  url() {
    return this.command("GET", "/url");
  }

  /** The page as the web view draws it, as PNG bytes. */
  async screenshot() {
    return Buffer.from(await this.command("GET", "/screenshot"), "base64");
  }

  /** The windows the session knows of. */
  windowHandles() {
    return this.command("GET", "/window/handles");
  }

  /** Ends the session; the driver lets the browser go. */
  async delete() {
    await this.command("DELETE", "");
  }
}
