import { describe, expect, it } from "vitest";
import { gateErrorText, toGateError } from "./gate";

describe("the sign-in rule", () => {
  it.each([
    ["unauthorized", "Incorrect username or password"],
    ["rate_limited", "Too many attempts, wait a few minutes"],
    ["unconfigured", "Service unavailable, contact me"],
    ["network", "Can't reach the credential service"],
    ["bad_request", "Something went wrong (bad request) — this is a bug"],
  ])("kind %s shows its own text, whatever the message", (kind, text) => {
    expect(gateErrorText({ kind, message: "the service's own words" })).toBe(text);
    expect(gateErrorText({ kind, message: "" })).toBe(text);
  });

  it.each<[string, unknown, string]>([
    ["unknown kind with a message", { kind: "unknown", message: "broker said no" }, "broker said no"],
    ["unknown kind, empty message", { kind: "unknown", message: "" }, "Unexpected error"],
    ["a kind never seen, with a message", { kind: "teapot", message: "short and stout" }, "short and stout"],
    ["a kind never seen, empty message", { kind: "teapot", message: "" }, "Unexpected error"],
    ["a kind that is an object property name", { kind: "toString", message: "" }, "Unexpected error"],
    ["a plain text", "missing field `password`", "missing field `password`"],
    ["an empty text", "", "Unexpected error"],
    ["a number", 42, "Unexpected error"],
    ["null", null, "Unexpected error"],
    ["undefined", undefined, "Unexpected error"],
    ["an object without kind", { message: "only a message" }, "Unexpected error"],
    ["an object without message", { kind: "unauthorized" }, "Unexpected error"],
    ["an array", ["unauthorized"], "Unexpected error"],
  ])("%s", (_, rejection, text) => {
    expect(gateErrorText(rejection)).toBe(text);
  });

  it("takes an object with kind and message unchanged", () => {
    const error = { kind: "network", message: "timed out", extra: 1 };
    expect(toGateError(error)).toBe(error);
  });

  it.each<[unknown, { kind: string; message: string }]>([
    ["a text", { kind: "unknown", message: "a text" }],
    [7, { kind: "unknown", message: "Unexpected error" }],
    [{ kind: "network" }, { kind: "unknown", message: "Unexpected error" }],
  ])("makes anything else an unknown error: %j", (rejection, error) => {
    expect(toGateError(rejection)).toEqual(error);
  });
});
