// Updates as a user meets them in the program's real window: the program, installed as a copy in
// a folder of the test's own, asks the (fake) broker for an update; when there is none, or the
// offer is unusable, no notice shows; a signed release shows the notice, "Install" puts it in
// place of the installed executable and the program comes back as the new version; a package
// whose signature does not verify shows the failure and leaves the executable as it was.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, buildFromEnv, childEnv, invokeIn, processesRunning, screenOf, startProgram } from "./program.mjs";
import { until } from "./webdriver.mjs";
import { makeTestPki, startFakeBroker } from "./servers.mjs";

const build = buildFromEnv();
const nextBuilt = process.env.TARNWICK_TEST_NEXT_PROGRAM || join(dirname(build.program), "tarnwick-test-next");
const nextVersion = "0.1.2";
// The updater's name for this machine's packages in an update manifest's platforms.
const platform = { x64: "linux-x86_64", arm64: "linux-aarch64" }[process.arch];
// Not the usual 0755, so that an install that writes the mode of its own shows.
const installedMode = 0o750;
const restartLimitMs = 60_000;

function run(command, args, options = {}) {
  return new Promise((done, fail) => {
    execFile(command, args, { encoding: "utf8", env: childEnv(), ...options }, (error, stdout, stderr) =>
      error ? fail(new Error(`${command} ${args.join(" ")}: ${stderr || error.message}`)) : done(stdout),
    );
  });
}

const base64 = (file) => readFileSync(file).toString("base64");

/** A minisign key pair without a password, made with the minisign program in `dir`. */
async function makeSigningKey(dir) {
  mkdirSync(dir, { recursive: true });
  const [publicKey, secretKey] = [join(dir, "key.pub"), join(dir, "key.sec")];
  await run("minisign", ["-G", "-W", "-p", publicKey, "-s", secretKey], { stdio: ["ignore", "pipe", "pipe"] });
  return {
    /** The public-key file as base64 text, as the program is configured with it. */
    pubkey: base64(publicKey),
    /** The signature file of `file` as base64 text, as an update manifest carries it. */
    sign: async (file) => {
      const signature = join(dir, "package.minisig");
      await run("minisign", ["-S", "-s", secretKey, "-x", signature, "-t", "timestamp:0\tfile:tarnwick", "-m", file]);
      return base64(signature);
    },
  };
}

/** An update manifest offering `version` for this platform; `release` holds its url and signature. */
const updateManifest = (release) =>
  JSON.stringify({
    version: nextVersion,
    notes: "A newer build of the program.",
    pub_date: "2026-12-01T12:00:00Z",
    platforms: { [platform]: release },
  });

// A restarted program is no child of ours; it must not outlive the test process either.
const strays = new Set();
process.on("exit", () => {
  for (const pid of strays) if (alive(pid)) process.kill(pid, "SIGKILL");
});

/** Ends the process `pid`, forcibly when it does not end in time. */
async function endProcess(pid) {
  if (!alive(pid)) return;
  process.kill(pid, "SIGTERM");
  try {
    await until(() => alive(pid), (running) => !running, `process ${pid} to end`);
  } catch {
    process.kill(pid, "SIGKILL");
  }
}

// Waits until the page has drawn twice more, so that what an answer already delivered changes is on the page.
const afterTwoFrames = (session) =>
  session.executeAsync("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");

describe("the updater in the program's window", { timeout: 420_000 }, () => {
  let tmp;
  let pki;
  let key;
  // The test build and its next release without their debug information, as a release ships:
  // a tenth of the size to download and compare.
  let currentProgram;
  let nextProgram;
  const cleanups = [];

  before(async () => {
    assert.ok(platform, `no update platform for ${process.arch}`);
    tmp = mkdtempSync(join(tmpdir(), "tarnwick-updater-"));
    cleanups.push(() => rmSync(tmp, { recursive: true, force: true }));
    mkdirSync(build.shotsDir, { recursive: true });
    pki = await makeTestPki(tmp);
    key = await makeSigningKey(join(tmp, "key"));
    currentProgram = join(tmp, "tarnwick-test");
    nextProgram = join(tmp, "tarnwick-test-next");
    await run("strip", ["-o", currentProgram, build.program]);
    await run("strip", ["-o", nextProgram, nextBuilt]);
  });

  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  /**
   * Runs `body` on a case of its own: a broker with `flags`, the test build installed as a copy
   * in a folder of the case's own, and that copy started in its window, configured with the
   * test's key. The case's program and broker end with it, so that each window is alone on the
   * screen.
   */
  async function withCase(name, flags, body) {
    const dir = join(tmp, name);
    mkdirSync(dir);
    const broker = await startFakeBroker(build.fakeBroker, { pki, dir, flags });
    let program;
    try {
      const installDir = join(dir, "installed");
      mkdirSync(installDir);
      const installed = join(installDir, "tarnwick");
      copyFileSync(currentProgram, installed);
      chmodSync(installed, installedMode);
      program = await startProgram({
        binary: installed,
        dataHome: join(dir, "data-home"),
        env: {
          TARNWICK_TEST_BROKER_ORIGIN: broker.origin,
          TARNWICK_TEST_ROOTS: pki.ca,
          TARNWICK_TEST_UPDATER_PUBKEY: key.pubkey,
        },
      });
      await program.session.findByText("Sign in to unlock the relay.");
      // The notice asks once it is mounted; its answer comes before that of any check the test makes.
      await until(() => checks(broker).length, (count) => count >= 1, "the page's update check");
      await body({ broker, installDir, installed, program, session: program.session });
    } finally {
      await program?.stop();
      await broker.stop();
    }
  }

  const checks = (broker) => broker.requests().filter((request) => request.path === "/latest.json");

  /** The installed folder holds the executable as it was installed, and nothing else. */
  function assertUntouched(installDir, installed) {
    assert.deepEqual(readdirSync(installDir), ["tarnwick"], "no download is left beside the program");
    assert.ok(readFileSync(installed).equals(readFileSync(currentProgram)), "the installed executable is unchanged");
    assert.equal(statSync(installed).mode & 0o7777, installedMode);
  }

  const quiet = [
    {
      name: "no-update",
      what: "an endpoint answering 204",
      flags: async () => ["--update-status", "204"],
      answer: (result) => assert.deepEqual(result, { ok: true, value: null }),
    },
    {
      name: "no-url",
      what: "a manifest whose package has no url",
      flags: async () => ["--update-status", "200", "--update-body", updateManifest({ signature: await key.sign(nextProgram) })],
      answer: (result) => {
        assert.equal(result.ok, false, JSON.stringify(result));
        assert.match(result.error, /\burl\b/);
      },
    },
  ];
  for (const c of quiet) {
    it(`shows no notice for ${c.what}`, async () => {
      await withCase(c.name, await c.flags(), async ({ broker, installDir, installed, session }) => {
        c.answer(await invokeIn(session, "plugin:updater|check"));
        await afterTwoFrames(session);
        assert.deepEqual(await session.findAll(".update-toast"), [], "no update notice");
        assert.deepEqual(await session.findAllByText("Update available"), []);
        assert.deepEqual(broker.requests().filter((request) => request.path === "/package"), [], "nothing is downloaded");
        assertUntouched(installDir, installed);
      });
    });
  }

  it("shows a signed release, installs it in place of the program and comes back as the new version", async () => {
    const signature = await key.sign(nextProgram);
    const flags = [
      "--update-status", "200",
      "--update-body", updateManifest({ url: "{origin}/package", signature }),
      "--package", nextProgram,
    ];
    await withCase("good", flags, async ({ broker, installDir, installed, program, session }) => {
      const notice = await session.find(".update-toast");
      assert.equal(await (await session.find(".update-title")).text(), "Update available");
      assert.equal(await (await session.find(".update-line")).text(), `v${nextVersion} is ready. Install and restart?`);
      const buttons = await session.findAll(".update-actions button");
      assert.deepEqual(await Promise.all(buttons.map((b) => b.text())), ["Later", "Install"]);
      writeFileSync(join(build.shotsDir, "update-notice-page.png"), await session.screenshot());
      writeFileSync(join(build.shotsDir, "update-notice-card.png"), await notice.screenshot());
      await screenOf(join(build.shotsDir, "update-notice.png"));

      await buttons[1].click();
      // The program ends once the new one has been started from the installed path.
      await until(() => alive(program.pid), (running) => !running, "the updated program's first process to end", restartLimitMs);
      assert.ok(readFileSync(installed).equals(readFileSync(nextProgram)), "the installed executable is the release's");
      assert.equal(statSync(installed).mode & 0o7777, installedMode, "the executable's mode is kept");
      assert.deepEqual(readdirSync(installDir), ["tarnwick"], "no download is left beside the program");
      const requests = broker.requests();
      assert.deepEqual(
        requests.filter((request) => request.path === "/package").map((request) => request.method),
        ["GET"],
        "the package is downloaded once",
      );

      const [restarted] = await until(
        () => processesRunning(installed),
        (pids) => pids.length === 1,
        "the restarted program",
        restartLimitMs,
      );
      strays.add(restarted);
      try {
        assert.notEqual(restarted, program.pid);
        // The restarted page's own update check reports the program's version in its user agent:
        // the new version asks as itself.
        await until(
          () => checks(broker).map((request) => request.headers["user-agent"]),
          (agents) => agents.includes(`tarnwick/${nextVersion}`),
          "the restarted program's own update check",
          restartLimitMs,
        );
        // The restarted window, on the screen as the user sees it.
        await screenOf(join(build.shotsDir, "updated.png"));
      } finally {
        await endProcess(restarted);
        strays.delete(restarted);
      }
    });
  });

  it("shows why a package whose signature does not verify is refused, and keeps the program", async () => {
    const signature = await key.sign(nextProgram);
    // The package as a tampered mirror would serve it: one byte changed after signing.
    const tampered = join(tmp, "tampered");
    const bytes = readFileSync(nextProgram);
    bytes[bytes.length >> 1] ^= 0xff;
    writeFileSync(tampered, bytes);
    const flags = [
      "--update-status", "200",
      "--update-body", updateManifest({ url: "{origin}/package", signature }),
      "--package", tampered,
    ];
    await withCase("bad-signature", flags, async ({ broker, installDir, installed, program, session }) => {
      await session.find(".update-toast");
      const [, install] = await session.findAll(".update-actions button");
      await install.click();

      const line = await session.find(".update-line");
      const shown = await until(
        () => line.text(),
        (text) => !/(Downloading|Installing|Restarting)…$/.test(text) && text !== `v${nextVersion} is ready. Install and restart?`,
        "the failure in the notice",
        restartLimitMs,
      );
      assert.equal(shown, `v${nextVersion} is ready. The update's signature does not verify.`);
      const [, again] = await session.findAll(".update-actions button");
      assert.equal(await again.text(), "Install", "Install can be tried again");
      assert.deepEqual(
        await session.execute("return [...document.querySelectorAll('.update-actions button')].map((b) => b.disabled);"),
        [false, false],
        "neither button is disabled once the attempt has failed",
      );
      await screenOf(join(build.shotsDir, "update-failed.png"));

      assert.ok(alive(program.pid), "the program goes on");
      assertUntouched(installDir, installed);
      assert.equal(broker.requests().filter((request) => request.path === "/package").length, 1);
    });
  });
});
