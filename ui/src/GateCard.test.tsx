import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { GateCard } from "./GateCard";
import { FakeProgram, settle, withFakeProgram } from "./test/fakeProgram";

const program = withFakeProgram(
  () => new FakeProgram({ gate_login: () => ({ host: "h", port: 1, country: "us", geo: "city_reno" }) }),
);

function setUp() {
  const onSignedIn = vi.fn(async () => {});
  render(<GateCard onSignedIn={onSignedIn} />);
  const username = screen.getByLabelText("Username") as HTMLInputElement;
  const password = screen.getByLabelText("Password") as HTMLInputElement;
  const remember = screen.getByLabelText("Remember me on this device") as HTMLInputElement;
  const button = screen.getByRole("button") as HTMLButtonElement;
  const type = (user: string, pass: string) => {
    fireEvent.input(username, { target: { value: user } });
    fireEvent.input(password, { target: { value: pass } });
  };
  const submit = async () => {
    fireEvent.click(button);
    await settle();
  };
  return { onSignedIn, username, password, remember, button, type, submit };
}

describe("the sign-in card", () => {
  it("shows the brand, the line, the fields and a ticked box, with the user name focused", () => {
    const { username, password, remember, button } = setUp();
    expect(screen.getByText("Tarnwick")).toBeTruthy();
    expect(screen.getByText("Sign in to unlock the relay.")).toBeTruthy();
    expect(document.activeElement).toBe(username);
    expect(username.autocomplete).toBe("username");
    expect(password.type).toBe("password");
    expect(password.autocomplete).toBe("current-password");
    expect(remember.checked).toBe(true);
    expect(button.textContent).toBe("Sign in");
    expect(document.querySelector(".error-text")).toBeNull();
  });

  it.each([
    ["", "", false],
    ["ann", "", false],
    ["", "secret", false],
    ["ann", "secret", true],
    ["   ", "secret", true],
    ["ann", " ", true],
  ])("user name %j and password %j: enabled %s", (user, pass, enabled) => {
    const { type, button } = setUp();
    type(user, pass);
    expect(button.disabled).toBe(!enabled);
  });

  it("sends the trimmed user name, the password as typed and the ticked box", async () => {
    const { type, submit, onSignedIn } = setUp();
    type("  ann \t", "  p w  ");
    await submit();
    expect(program().argsOf("gate_login")).toEqual([{ username: "ann", password: "  p w  ", remember: true }]);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  it("sends a user name of blanks as an empty one, and an unticked box as false", async () => {
    const { type, remember, submit } = setUp();
    type("   ", "secret");
    fireEvent.click(remember);
    expect(remember.checked).toBe(false);
    await submit();
    expect(program().argsOf("gate_login")).toEqual([{ username: "", password: "secret", remember: false }]);
  });

  it("keeps the browser from submitting the form", () => {
    const { type } = setUp();
    type("ann", "secret");
    expect(fireEvent.submit(document.querySelector("form")!)).toBe(false);
  });

  it("is busy while the sign-in runs, and ready again after it", async () => {
    const answer = program().hold("gate_login");
    const { type, submit, username, password, remember, button, onSignedIn } = setUp();
    type("ann", "secret");
    await submit();

    expect(button.textContent).toBe("Checking…");
    expect([username.disabled, password.disabled, remember.disabled, button.disabled]).toEqual([true, true, true, true]);
    expect(onSignedIn).not.toHaveBeenCalled();

    answer.resolve({ host: "h", port: 1, country: "us", geo: "g" });
    await settle();
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(button.textContent).toBe("Sign in");
    expect([username.disabled, password.disabled, remember.disabled, button.disabled]).toEqual([false, false, false, false]);
  });

  it.each<[string, unknown, string]>([
    ["a wrong password", { kind: "unauthorized", message: "invalid credentials" }, "Incorrect username or password"],
    ["a plain text", "missing field `password`", "missing field `password`"],
    ["an unknown error without words", { kind: "unknown", message: "" }, "Unexpected error"],
    ["a number", 500, "Unexpected error"],
  ])("after %s shows the rule's text under the box and keeps the fields", async (_, rejection, text) => {
    program().reject("gate_login", rejection);
    const { type, submit, username, password, remember, button, onSignedIn } = setUp();
    type(" ann ", "wrong");
    await submit();

    const error = document.querySelector(".error-text")!;
    expect(error.textContent).toBe(text);
    expect(remember.compareDocumentPosition(error) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(username.value).toBe(" ann ");
    expect(password.value).toBe("wrong");
    expect(button.disabled).toBe(false);
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  it("lets the user try again at once, clearing the error while it checks", async () => {
    const answer = program().hold("gate_login");
    const { type, submit } = setUp();
    type("ann", "wrong");
    await submit();
    answer.reject({ kind: "rate_limited", message: "slow down" });
    await settle();
    expect(document.querySelector(".error-text")?.textContent).toBe("Too many attempts, wait a few minutes");

    program().hold("gate_login");
    await submit();
    expect(document.querySelector(".error-text")).toBeNull();
    expect(program().argsOf("gate_login")).toHaveLength(2);
  });

  it("shows the rule's text when the action after the sign-in fails", async () => {
    const { type, submit, onSignedIn, button } = setUp();
    onSignedIn.mockRejectedValueOnce("The program stopped answering.");
    type("ann", "secret");
    await submit();
    expect(document.querySelector(".error-text")?.textContent).toBe("The program stopped answering.");
    expect(button.textContent).toBe("Sign in");
  });
});
