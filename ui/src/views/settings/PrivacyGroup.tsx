import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { applyAnswer, useLoadAtMount } from "../../lifecycle";
import { Group, OptionRow, type Result, ResultText } from "./parts";

const clearFailedText = "Couldn't clear browsing data.";

export function clearedText(removed: number): string {
  if (removed > 0) return `Cleared ${removed} item${removed === 1 ? "" : "s"}.`;
  return "Nothing to clear.";
}

export function PrivacyGroup() {
  const [incognito, setIncognito] = useState(false);
  const [clearOnExit, setClearOnExit] = useState(false);
  const [result, setResult] = useState<Result | null>(null);

  const mounted = useLoadAtMount(commands.privacySettings, (settings) => {
    setIncognito(settings.incognito);
    setClearOnExit(settings.clearOnExit);
  });

  const clearNow = async () => {
    setResult(null);
    try {
      const removed = await commands.clearBrowsingData();
      if (mounted.current) setResult({ ok: true, text: clearedText(removed) });
    } catch (rejection) {
      if (mounted.current) setResult({ ok: false, text: commands.rejectionText(rejection, clearFailedText) });
    }
  };

  return (
    <Group label="Privacy">
      <OptionRow
        title="Incognito browsing"
        value={incognito}
        onChange={(on) => applyAnswer(mounted, () => commands.setIncognito(on), () => setIncognito(on))}
      >
        {"Launches the proxied Chrome with "}
        <code>--incognito</code>
        {
          ". On top of the isolated profile, the session writes effectively nothing to disk — no history, cookies, or cache survive closing. Takes effect on the next Launch Chrome."
        }
      </OptionRow>
      <OptionRow
        title="Clear browsing data on exit"
        value={clearOnExit}
        onChange={(on) => applyAnswer(mounted, () => commands.setClearOnExit(on), () => setClearOnExit(on))}
      >
        When the app closes, wipe the isolated profile's history, cookies, and cache — only that directory, never your
        real Chrome profile. Runs only when the proxied Chrome is fully closed (otherwise it's skipped to avoid
        file-lock errors).
      </OptionRow>
      <div class="row wrap">
        <button type="button" class="btn btn-secondary btn-small" onClick={clearNow}>
          Clear now
        </button>
        <ResultText result={result} />
      </div>
      <hr class="separator" />
      <p class="hint">
        {"These are independent: "}
        <b>incognito prevents data being written</b>
        {";"}
        <b>{" clear-on-exit removes what a normal (non-incognito) session wrote"}</b>
        {". Use either or both."}
      </p>
    </Group>
  );
}
