import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { settle, withFakeProgram } from "../../test/fakeProgram";
import { UserAgentGroup } from "./UserAgentGroup";

const program = withFakeProgram();

const macAgent =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";
const googlebotAgent = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

const list = () => screen.getByRole("combobox", { name: "User agent" }) as HTMLSelectElement;
const customField = () => screen.queryByPlaceholderText("Mozilla/5.0 …") as HTMLInputElement | null;
const agentBox = () => document.querySelector(".agent-box")?.textContent;
const applyButton = () => screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement;

async function renderWithStored(userAgent: string | null) {
  program().answer("ua_settings", { userAgent, rewriteHttp: false });
  render(<UserAgentGroup />);
  await settle();
}

async function choose(value: string) {
  fireEvent.change(list(), { target: { value } });
  await settle();
}

describe("UserAgentGroup", () => {
  it.each([
    ["a preset's text selects that preset", macAgent, "chrome-mac", null, macAgent],
    ["any other text selects Custom… with the text", "Tarnwick-Test/1.0", "__custom__", "Tarnwick-Test/1.0", "Tarnwick-Test/1.0"],
    ["no stored agent selects Chrome's own", null, "default", null, "Using Chrome's own UA"],
  ])("%s", async (_, stored, choice, custom, box) => {
    await renderWithStored(stored);
    expect(list().value).toBe(choice);
    expect(customField()?.value ?? null).toBe(custom);
    expect(agentBox()).toBe(box);
  });

  it.each([
    ["Chrome's own sends an empty agent", macAgent, "default", "", "Using Chrome's own UA"],
    ["Googlebot sends the crawler's text", null, "googlebot", googlebotAgent, googlebotAgent],
  ])("choosing a preset: %s, and the box follows the answer", async (_, stored, preset, sent, box) => {
    await renderWithStored(stored);
    const answer = program().hold("set_user_agent");
    await choose(preset);
    expect(program().argsOf("set_user_agent")).toEqual([{ agent: sent }]);
    expect(agentBox()).toBe(stored ?? "Using Chrome's own UA");
    answer.resolve(null);
    await settle();
    expect(agentBox()).toBe(box);
  });

  it("keeps the choice but not the agent when the program refuses a preset", async () => {
    await renderWithStored(macAgent);
    program().reject("set_user_agent", "refused");
    await choose("safari-iphone");
    expect(list().value).toBe("safari-iphone");
    expect(agentBox()).toBe(macAgent);
  });

  it("sends nothing for Custom… until Apply, keeps Apply off for blanks, and sends the trimmed text", async () => {
    await renderWithStored(null);
    await choose("__custom__");
    expect(program().count("set_user_agent")).toBe(0);
    expect(applyButton().disabled).toBe(true);

    fireEvent.input(customField()!, { target: { value: "   " } });
    await settle();
    expect(applyButton().disabled).toBe(true);

    fireEvent.input(customField()!, { target: { value: "  My Agent/2.0  " } });
    await settle();
    expect(program().count("set_user_agent")).toBe(0);
    program().answer("set_user_agent", null);
    fireEvent.click(applyButton());
    await settle();
    expect(program().argsOf("set_user_agent")).toEqual([{ agent: "My Agent/2.0" }]);
    expect(agentBox()).toBe("My Agent/2.0");
  });
});
