import { fireEvent, render, screen } from "@testing-library/preact";
import { Component } from "preact";
import { describe, expect, it, vi } from "vitest";
import { type FakeChannel, FakeProgram, type Pending, settle, withFakeProgram } from "./test/fakeProgram";
import type { UpdateInfo } from "./types";
import { UpdateToast } from "./UpdateToast";

const check = "plugin:updater|check";
const download = "plugin:updater|download_and_install";
const restart = "plugin:process|restart";

const update: UpdateInfo = { rid: 42, version: "0.2.0", currentVersion: "0.1.1" };

const program = withFakeProgram(() => new FakeProgram({ [check]: () => update }));

/** The channel handed to the latest download, into which the program pushes its progress. */
const progress = () => program().argsOf(download).at(-1)!.onEvent as FakeChannel;

const line = () => document.querySelector(".update-line")?.textContent;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function renderWithUpdate() {
  const view = render(<UpdateToast />);
  await settle();
  return view;
}

async function install() {
  fireEvent.click(button("Install"));
  await settle();
}

describe("UpdateToast check", () => {
  it("checks once per mount with an empty argument object", async () => {
    const first = await renderWithUpdate();
    first.rerender(<UpdateToast />);
    await settle();
    expect(program().argsOf(check)).toEqual([{}]);
    first.unmount();
    await renderWithUpdate();
    expect(program().count(check)).toBe(2);
  });

  it.each([
    ["no update", "answer", null],
    ["a refused check", "reject", "offline"],
  ] as const)("shows nothing for %s", async (_, outcome, value) => {
    program()[outcome](check, value);
    const { container } = await renderWithUpdate();
    expect(container.innerHTML).toBe("");
  });

  it("offers the update, and Later hides it until the next mount", async () => {
    const first = await renderWithUpdate();
    expect(screen.getByText("Update available")).toBeTruthy();
    expect(line()).toBe("v0.2.0 is ready. Install and restart?");
    fireEvent.click(button("Later"));
    await settle();
    expect(first.container.innerHTML).toBe("");

    first.unmount();
    await renderWithUpdate();
    expect(line()).toBe("v0.2.0 is ready. Install and restart?");
  });
});

describe("UpdateToast install", () => {
  it("downloads with a progress channel, follows Finished only, then restarts", async () => {
    await renderWithUpdate();
    const downloaded = program().hold(download);
    program().answer(restart, null);
    await install();

    expect(program().argsOf(download)).toEqual([{ onEvent: progress(), rid: 42 }]);
    expect(line()).toBe("v0.2.0 is ready. Downloading…");
    expect(button("Working…").disabled).toBe(true);
    expect(button("Later").disabled).toBe(true);

    progress().push({ event: "Started", data: { contentLength: 1000 } });
    progress().push({ event: "Progress", data: { chunkLength: 500 } });
    await settle();
    expect(line()).toBe("v0.2.0 is ready. Downloading…");

    progress().push({ event: "Finished" });
    await settle();
    expect(line()).toBe("v0.2.0 is ready. Installing…");
    expect(program().count(restart)).toBe(0);

    downloaded.resolve(null);
    await settle();
    expect(line()).toBe("v0.2.0 is ready. Restarting…");
    expect(program().argsOf(restart)).toEqual([{}]);
  });

  it.each([
    [
      "a refused download's text",
      download,
      "The update's signature does not verify.",
      "The update's signature does not verify.",
    ],
    ["the fallback for a download refused otherwise", download, { code: 3 }, "Update failed — try again later."],
    [
      "a refused restart's text",
      restart,
      "Couldn't start the program again: No such file or directory.",
      "Couldn't start the program again: No such file or directory.",
    ],
    ["the fallback for a restart refused otherwise", restart, null, "Update failed — try again later."],
  ])("shows %s and lets Install be tried again", async (_, refused, rejection, text) => {
    program().answer(download, null);
    program().answer(restart, null);
    program().reject(refused, rejection);
    await renderWithUpdate();
    await install();
    expect(line()).toBe(`v0.2.0 is ready. ${text}`);
    expect(button("Install").disabled).toBe(false);
    expect(button("Later").disabled).toBe(false);

    await install();
    expect(program().count(download)).toBe(2);
  });

  // A sign-in or sign-out while the update downloads takes the notice away with its screen: the
  // installed update still restarts the program, and the gone notice is handed no state at all
  // (every state a hook sets goes through its component's setState).
  it.each([
    ["answers", (pending: Pending) => pending.resolve(null)],
    ["is refused", (pending: Pending) => pending.reject("Couldn't start the program again.")],
  ])("restarts once, setting nothing, when the download answers after unmount and the restart %s", async (_, end) => {
    const downloaded = program().hold(download);
    const restarted = program().hold(restart);
    const { unmount } = await renderWithUpdate();
    await install();
    unmount();
    const sets = vi.spyOn(Component.prototype, "setState");

    progress().push({ event: "Finished" });
    downloaded.resolve(null);
    await settle();
    expect(program().argsOf(restart)).toEqual([{}]);
    end(restarted);
    await settle();
    expect(program().count(restart)).toBe(1);
    expect(sets).not.toHaveBeenCalled();
  });
});
