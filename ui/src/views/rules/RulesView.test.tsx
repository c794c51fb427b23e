import { fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { waitingProgram, withFakeProgram } from "../../test/fakeProgram";
import type { Rule, RulesState } from "../../types";
import { newRuleId, RulesView } from "./RulesView";

const program = withFakeProgram(waitingProgram);

afterEach(() => {
  vi.unstubAllGlobals();
});

const r1: Rule = { id: "r1", pattern: "a.example.com", target: "proxy", enabled: true };
const r2: Rule = { id: "r2", pattern: "*.b.example.com", target: "direct", enabled: true };
const r3: Rule = { id: "r3", pattern: "c.example.org", target: "proxy", enabled: false };

const stateOf = (change: Partial<RulesState> = {}): RulesState => ({
  mode: "pac",
  defaultTarget: "direct",
  rules: [r1, r2, r3],
  presets: [],
  needsRelaunch: false,
  ...change,
});

async function mountWith(state: RulesState) {
  const view = render(<RulesView />);
  await program().answerOldest("get_rules", state);
  return view;
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".rule-row")];
const rowAt = (index: number) => {
  const row = rows()[index];
  if (!row) throw new Error(`no rule row ${index}`);
  return row;
};
const patternField = (index: number) => within(rowAt(index)).getByPlaceholderText<HTMLInputElement>("*.example.com");
const shownPatterns = () => rows().map((_, i) => patternField(i).value);
const relaunchNotice = () => document.querySelector(".notice.accent");
const sentRules = () => program().argsOf("set_rules").map((args) => args.rules);

describe("loading", () => {
  it("shows only the heading and Loading… until get_rules answers", async () => {
    render(<RulesView />);
    expect(program().named("get_rules")).toHaveLength(1);
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(screen.queryByText("PAC split tunneling")).toBeNull();
    await program().answerOldest("get_rules", stateOf());
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(shownPatterns()).toEqual([r1.pattern, r2.pattern, r3.pattern]);
  });

  it("stays on Loading… when get_rules is refused", async () => {
    render(<RulesView />);
    await program().refuseOldest("get_rules", "boom");
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(screen.queryByText("boom")).toBeNull();
  });

  it("shows the empty hint without rules", async () => {
    await mountWith(stateOf({ rules: [] }));
    expect(screen.getByText("No rules yet. Every domain uses the default above.")).toBeTruthy();
  });
});

describe("editing the list", () => {
  const click = (element: HTMLElement) => fireEvent.click(element);
  const button = (row: number, name: string) => within(rowAt(row)).getByRole("button", { name });

  it.each<[string, () => void, Rule[]]>([
    ["+ Add rule", () => click(screen.getByRole("button", { name: "+ Add rule" })), [
      r1,
      r2,
      r3,
      { id: expect.any(String) as string, pattern: "", target: "proxy", enabled: true },
    ]],
    ["enabling a rule", () => click(within(rowAt(2)).getByTitle("Disabled")), [r1, r2, { ...r3, enabled: true }]],
    ["disabling a rule", () => click(within(rowAt(0)).getByTitle("Enabled")), [{ ...r1, enabled: false }, r2, r3]],
    ["a rule's target", () => click(button(0, "Direct")), [{ ...r1, target: "direct" }, r2, r3]],
    ["↑", () => click(button(1, "Move up")), [r2, r1, r3]],
    ["↓", () => click(button(1, "Move down")), [r1, r3, r2]],
    ["✕", () => click(button(1, "Delete")), [r1, r3]],
    ["leaving an unchanged pattern", () => fireEvent.blur(patternField(1)), [r1, r2, r3]],
    ["leaving a typed pattern", () => {
      fireEvent.input(patternField(0), { target: { value: "x.example.com" } });
      fireEvent.blur(patternField(0));
    }, [{ ...r1, pattern: "x.example.com" }, r2, r3]],
  ])("%s sends the whole new list at once and shows it before the answer", async (_, edit, expected) => {
    await mountWith(stateOf());
    edit();
    expect(sentRules()).toEqual([expected]);
    expect(shownPatterns()).toEqual(expected.map((rule) => rule.pattern));

    await program().answerOldest("set_rules", stateOf({ rules: sentRules()[0] as Rule[] }));
    expect(shownPatterns()).toEqual(expected.map((rule) => rule.pattern));
  });

  it("sends nothing while a pattern is typed", async () => {
    await mountWith(stateOf());
    fireEvent.input(patternField(0), { target: { value: "typed.example.com" } });
    expect(program().named("set_rules")).toHaveLength(0);
    expect(patternField(0).value).toBe("typed.example.com");
  });

  it("disables ↑ on the first row and ↓ on the last", async () => {
    await mountWith(stateOf());
    const disabled = (name: string) => rows().map((_, i) => (button(i, name) as HTMLButtonElement).disabled);
    expect(disabled("Move up")).toEqual([true, false, false]);
    expect(disabled("Move down")).toEqual([false, false, true]);
  });

  it("marks a disabled rule and names its check box after its state", async () => {
    await mountWith(stateOf());
    expect(rows().map((row) => row.classList.contains("disabled"))).toEqual([false, false, true]);
    expect(rows().map((row) => row.querySelector("input[type=checkbox]")?.getAttribute("title"))).toEqual([
      "Enabled",
      "Enabled",
      "Disabled",
    ]);
  });

  it("shows the answer's list in place of the local one", async () => {
    await mountWith(stateOf());
    click(button(2, "Delete"));
    await program().answerOldest("set_rules", stateOf({ rules: [r2] }));
    expect(shownPatterns()).toEqual([r2.pattern]);
  });

  it("keeps the optimistic edit when set_rules is refused, and shows nothing", async () => {
    await mountWith(stateOf());
    click(button(0, "Delete"));
    await program().refuseOldest("set_rules", "config locked");
    expect(shownPatterns()).toEqual([r2.pattern, r3.pattern]);
    expect(screen.queryByText("config locked")).toBeNull();

    // The next edit builds on the kept list.
    click(button(0, "Move down"));
    expect(sentRules()[1]).toEqual([r3, r2]);
  });

  it("keeps the focus, the caret and the typed text of a pattern field across an answer", async () => {
    await mountWith(stateOf());
    click(button(0, "Direct"));
    const field = patternField(1);
    field.focus();
    fireEvent.focus(field);
    fireEvent.input(field, { target: { value: "*.typed.example.com" } });
    field.setSelectionRange(3, 3);

    // The answer to the earlier edit still has the old pattern of the field being typed in.
    await program().answerOldest("set_rules", stateOf({ rules: [{ ...r1, target: "direct" }, r2, r3] }));
    expect(patternField(1)).toBe(field);
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("*.typed.example.com");
    expect(field.selectionStart).toBe(3);
    expect(within(rowAt(0)).getByRole("button", { name: "Direct" }).getAttribute("aria-pressed")).toBe("true");

    fireEvent.blur(field);
    expect(sentRules()[1]).toEqual([{ ...r1, target: "direct" }, { ...r2, pattern: "*.typed.example.com" }, r3]);
  });
});

describe("new rule ids", () => {
  it("is a version 4 UUID where the web view offers one", () => {
    expect(newRuleId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([["no crypto", undefined], ["crypto without randomUUID", {}]])(
    "falls back to r, the time and base-36 characters with %s",
    (_, stand) => {
      vi.stubGlobal("crypto", stand);
      const before = Date.now();
      const id = newRuleId();
      const match = /^r(\d+)([0-9a-z]{0,6})$/.exec(id);
      expect(match).not.toBeNull();
      expect(Number(match![1]!.slice(0, String(before).length))).toBeGreaterThanOrEqual(before);
    },
  );
});

describe("mode and relaunch notice", () => {
  it.each([
    ["pac", "PAC split tunneling", false],
    ["fixed", "Fixed proxy (rules inactive)", true],
  ] as const)("in %s mode the chip reads %s", async (mode, chip, fixedNotice) => {
    await mountWith(stateOf({ mode }));
    expect(screen.getByText(chip).classList.contains("chip")).toBe(true);
    expect(screen.queryByText(/^Fixed-proxy mode is on — every request goes through the relay/) !== null).toBe(
      fixedNotice,
    );
    // Rules stay editable in either mode.
    fireEvent.click(within(rowAt(0)).getByRole("button", { name: "Delete" }));
    expect(sentRules()).toEqual([[r2, r3]]);
  });

  it("shows the notice from an answer that asks for it until Dismiss, and not for a false one", async () => {
    await mountWith(stateOf());
    expect(relaunchNotice()).toBeNull();

    fireEvent.click(within(rowAt(0)).getByRole("button", { name: "Direct" }));
    await program().answerOldest("set_rules", stateOf({ needsRelaunch: true }));
    const notice = relaunchNotice();
    expect(notice?.textContent).toBe(
      "Rules changed. Relaunch Chrome from the Status tab to apply them (the PAC is cached per launch).Dismiss",
    );
    expect(notice?.querySelector("b")?.textContent).toBe("Relaunch Chrome");
    expect(notice?.classList.contains("with-action")).toBe(true);

    fireEvent.click(within(rowAt(0)).getByRole("button", { name: "Proxy" }));
    await program().answerOldest("set_rules", stateOf({ needsRelaunch: false }));
    expect(relaunchNotice()).not.toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(relaunchNotice()).toBeNull();

    fireEvent.click(within(rowAt(0)).getByRole("button", { name: "Direct" }));
    await program().answerOldest("set_rules", stateOf({ needsRelaunch: true }));
    expect(relaunchNotice()).not.toBeNull();
  });

  it("starts hidden when the view is mounted again", async () => {
    const first = await mountWith(stateOf());
    fireEvent.click(within(rowAt(0)).getByRole("button", { name: "Direct" }));
    await program().answerOldest("set_rules", stateOf({ needsRelaunch: true }));
    first.unmount();

    await mountWith(stateOf());
    expect(relaunchNotice()).toBeNull();
  });
});

describe("unmatched domains", () => {
  it("sends the chosen default target and shows the answer's", async () => {
    await mountWith(stateOf({ defaultTarget: "direct" }));
    const card = screen.getByText("Unmatched domains go").parentElement!;
    fireEvent.click(within(card).getByRole("button", { name: "Proxy" }));
    expect(program().argsOf("set_default_target")).toEqual([{ target: "proxy" }]);
    expect(within(card).getByRole("button", { name: "Direct" }).getAttribute("aria-pressed")).toBe("true");

    await program().answerOldest("set_default_target", stateOf({ defaultTarget: "proxy", needsRelaunch: true }));
    expect(within(card).getByRole("button", { name: "Proxy" }).getAttribute("aria-pressed")).toBe("true");
    expect(relaunchNotice()).not.toBeNull();
  });
});

describe("presets", () => {
  const nameField = () => screen.getByPlaceholderText<HTMLInputElement>("Preset name");
  const saveButton = () => screen.getByRole<HTMLButtonElement>("button", { name: "Save current" });
  const presetRow = (name: string) => {
    const row = [...document.querySelectorAll<HTMLElement>(".preset-row")].find(
      (r) => r.firstElementChild?.textContent === name,
    );
    if (!row) throw new Error(`no preset row ${name}`);
    return row;
  };

  it.each([
    ["", true],
    ["   ", true],
    [" Work ", false],
  ])("Save current with the name %j is disabled: %s", async (name, disabled) => {
    await mountWith(stateOf());
    fireEvent.input(nameField(), { target: { value: name } });
    expect(saveButton().disabled).toBe(disabled);
  });

  it("saves under the trimmed name and empties the field after the answer", async () => {
    await mountWith(stateOf());
    fireEvent.input(nameField(), { target: { value: "  Work  " } });
    fireEvent.click(saveButton());
    expect(program().argsOf("save_preset")).toEqual([{ name: "Work" }]);
    expect(nameField().value).toBe("  Work  ");

    await program().answerOldest("save_preset", stateOf({ presets: ["Work"] }));
    expect(nameField().value).toBe("");
    expect(presetRow("Work")).toBeTruthy();
  });

  it("keeps the name when save_preset is refused", async () => {
    await mountWith(stateOf());
    fireEvent.input(nameField(), { target: { value: "Work" } });
    fireEvent.click(saveButton());
    await program().refuseOldest("save_preset", "Preset name can't be empty.");
    expect(nameField().value).toBe("Work");
    expect(screen.queryByText("Preset name can't be empty.")).toBeNull();
  });

  it.each([
    ["Load", "load_preset"],
    ["Delete preset", "delete_preset"],
  ])("%s sends %s with the preset's name and takes the answer", async (name, command) => {
    await mountWith(stateOf({ presets: ["Home", "Work"] }));
    expect([...document.querySelectorAll(".preset-row")].map((r) => r.firstElementChild?.textContent)).toEqual([
      "Home",
      "Work",
    ]);
    fireEvent.click(within(presetRow("Work")).getByRole("button", { name }));
    expect(program().argsOf(command)).toEqual([{ name: "Work" }]);

    await program().answerOldest(command, stateOf({ rules: [r3], presets: ["Home"] }));
    expect(shownPatterns()).toEqual([r3.pattern]);
    expect(document.querySelectorAll(".preset-row")).toHaveLength(1);
  });
});
