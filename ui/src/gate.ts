import type { GateError } from "./types";

const kindTexts: Record<string, string> = {
  unauthorized: "Incorrect username or password",
  rate_limited: "Too many attempts, wait a few minutes",
  unconfigured: "Service unavailable, contact me",
  network: "Can't reach the credential service",
  bad_request: "Something went wrong (bad request) — this is a bug",
};

const unexpectedText = "Unexpected error";

/** Any rejection of the sign-in, made a `GateError`. */
export function toGateError(rejection: unknown): GateError {
  if (typeof rejection === "object" && rejection !== null && "kind" in rejection && "message" in rejection) {
    return rejection as GateError;
  }
  return { kind: "unknown", message: typeof rejection === "string" ? rejection : unexpectedText };
}

/** The sign-in rule: the text the card shows for a rejection. */
export function gateErrorText(rejection: unknown): string {
  const error = toGateError(rejection);
  const known = Object.hasOwn(kindTexts, error.kind) ? kindTexts[error.kind] : undefined;
  if (known) return known;
  return typeof error.message === "string" && error.message !== "" ? error.message : unexpectedText;
}
