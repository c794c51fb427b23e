import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { applyAnswer, useLoadAtMount } from "../../lifecycle";
import { Group, OptionRow } from "./parts";

export const customChoice = "__custom__";

export const agentPresets: ReadonlyArray<{ id: string; label: string; agent: string }> = [
  { id: "default", label: "Chrome's own (no override)", agent: "" },
  {
    id: "chrome-win",
    label: "Chrome · Windows",
    agent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
  },
  {
    id: "chrome-mac",
    label: "Chrome · macOS",
    agent:
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
  },
  {
    id: "safari-iphone",
    label: "Safari · iPhone",
    agent:
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
  },
  {
    id: "chrome-android",
    label: "Chrome · Android",
    agent:
      "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
  },
  {
    id: "googlebot",
    label: "Googlebot",
    agent: "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
  },
];

/** The agent override (chosen from the presets or typed) and its rewrite on plain HTTP. */
export function UserAgentGroup() {
  const [choice, setChoice] = useState("default");
  const [customText, setCustomText] = useState("");
  const [current, setCurrent] = useState("");
  const [rewrite, setRewrite] = useState(false);

  const mounted = useLoadAtMount(commands.uaSettings, (settings) => {
    const agent = settings.userAgent ?? "";
    const preset = agentPresets.find((p) => p.agent === agent);
    setChoice(preset ? preset.id : customChoice);
    if (!preset) setCustomText(agent);
    setCurrent(agent);
    setRewrite(settings.rewriteHttp);
  });

  const sendAgent = (agent: string) =>
    applyAnswer(mounted, () => commands.setUserAgent(agent), () => setCurrent(agent));

  // The list keeps its choice even when the program refuses the agent.
  const choose = (id: string) => {
    setChoice(id);
    const preset = agentPresets.find((p) => p.id === id);
    if (preset) sendAgent(preset.agent);
  };

  const trimmed = customText.trim();

  return (
    <Group label="User agent">
      <select class="field" aria-label="User agent" value={choice} onChange={(e) => choose(e.currentTarget.value)}>
        {agentPresets.map((preset) => (
          <option key={preset.id} value={preset.id}>
            {preset.label}
          </option>
        ))}
        <option value={customChoice}>Custom…</option>
      </select>
      {choice === customChoice && (
        <div class="row">
          <input
            class="field mono"
            aria-label="Custom user agent"
            placeholder="Mozilla/5.0 …"
            value={customText}
            onInput={(e) => setCustomText(e.currentTarget.value)}
          />
          <button
            type="button"
            class="btn btn-secondary btn-small"
            disabled={trimmed === ""}
            onClick={() => sendAgent(trimmed)}
          >
            Apply
          </button>
        </div>
      )}
      <div class="agent-box">{current === "" ? "Using Chrome's own UA" : current}</div>
      <p class="hint">Applies to the whole proxied session and takes effect on the next Launch Chrome.</p>
      <hr class="separator" />
      <OptionRow
        title="Also rewrite on unencrypted HTTP"
        value={rewrite}
        onChange={(on) => applyAnswer(mounted, () => commands.setUaRewrite(on), () => setRewrite(on))}
      >
        {"Overwrite User-Agent and strip "}
        <code>Sec-CH-UA*</code>
        {" Client Hints on the plaintext HTTP path, so hints can't contradict the spoofed UA. Like lean mode, this "}
        <b>only affects unencrypted requests</b>
        {" — HTTPS bodies and headers are opaque."}
      </OptionRow>
    </Group>
  );
}
