import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { useMounted } from "../../lifecycle";
import { Group, type Result, ResultText } from "./parts";

// The check's rejection is a GateError object when the broker can't be asked at all.
const unreachableText = "Can't reach the credential service";

export function ServiceGroup() {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<Result | null>(null);
  const mounted = useMounted();

  const check = async () => {
    setChecking(true);
    setResult(null);
    let next: Result;
    try {
      const health = await commands.checkService();
      next = { ok: health.configured, text: health.detail };
    } catch (rejection) {
      next = { ok: false, text: commands.rejectionText(rejection, unreachableText) };
    }
    if (!mounted.current) return;
    setResult(next);
    setChecking(false);
  };

  return (
    <Group label="Credential service">
      <div class="row wrap">
        <button type="button" class="btn btn-secondary" disabled={checking} onClick={check}>
          {checking ? "Checking…" : "Check service"}
        </button>
        <ResultText result={result} />
      </div>
    </Group>
  );
}
