import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import * as commands from "../../commands";
import { useMounted } from "../../lifecycle";
import type { Rule, RulesState, RuleTarget } from "../../types";
import { TargetToggle } from "./TargetToggle";

const fixedNotice =
  "Fixed-proxy mode is on — every request goes through the relay and these rules are ignored. Switch to PAC mode in Settings to split-tunnel.";

const ignore = () => {};

/** A fresh rule id: a random UUID where the web view offers one (secure contexts only). */
export function newRuleId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `r${Date.now()}${Math.random().toString(36).slice(2, 8)}`;
}

interface RowActions {
  setEnabled: (id: string, enabled: boolean) => void;
  setTarget: (id: string, target: RuleTarget) => void;
  type: (id: string, pattern: string) => void;
  focus: (id: string) => void;
  leave: () => void;
  move: (id: string, by: -1 | 1) => void;
  remove: (id: string) => void;
}

/** A one-glyph button; its tool tip is also its accessible name. */
function IconButton(props: {
  title: string;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={props.danger ? "icon-btn delete" : "icon-btn"}
      title={props.title}
      aria-label={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

function RuleRow({ rule, first, last, actions }: { rule: Rule; first: boolean; last: boolean; actions: RowActions }) {
  const { id } = rule;
  return (
    <div class={rule.enabled ? "rule-row" : "rule-row disabled"}>
      <input
        type="checkbox"
        checked={rule.enabled}
        title={rule.enabled ? "Enabled" : "Disabled"}
        onChange={(e) => actions.setEnabled(id, e.currentTarget.checked)}
      />
      <input
        type="text"
        class="field rule-pattern"
        placeholder="*.example.com"
        spellcheck={false}
        value={rule.pattern}
        onFocus={() => actions.focus(id)}
        onInput={(e) => actions.type(id, e.currentTarget.value)}
        onBlur={actions.leave}
      />
      <TargetToggle value={rule.target} onChange={(target) => actions.setTarget(id, target)} />
      <div class="rule-actions">
        <IconButton title="Move up" disabled={first} onClick={() => actions.move(id, -1)}>
          ↑
        </IconButton>
        <IconButton title="Move down" disabled={last} onClick={() => actions.move(id, 1)}>
          ↓
        </IconButton>
        <IconButton title="Delete" danger onClick={() => actions.remove(id)}>
          ✕
        </IconButton>
      </div>
    </div>
  );
}

export function RulesView() {
  const [rulesState, setRulesState] = useState<RulesState | null>(null);
  const [local, setLocalState] = useState<Rule[]>([]);
  const [presetName, setPresetName] = useState("");
  const [relaunch, setRelaunch] = useState(false);
  const mounted = useMounted();
  // Edits build on the newest list even when several land before a render.
  const localRef = useRef<Rule[]>([]);
  // The rule whose pattern field has the focus: an answer must not overwrite what is being typed.
  const editing = useRef<string | null>(null);

  const setLocal = (list: Rule[]) => {
    localRef.current = list;
    setLocalState(list);
  };

  const take = (answer: RulesState) => {
    if (!mounted.current) return;
    setRulesState(answer);
    const draft = localRef.current.find((rule) => rule.id === editing.current);
    const keepDraft = (rule: Rule) => (rule.id === draft?.id ? { ...rule, pattern: draft.pattern } : rule);
    setLocal(draft ? answer.rules.map(keepDraft) : answer.rules);
    if (answer.needsRelaunch) setRelaunch(true);
  };

  useEffect(() => {
    commands.getRules().then(take, ignore);
  }, []);

  const commit = (list: Rule[]) => {
    setLocal(list);
    commands.setRules(list).then(take, ignore);
  };

  const changed = (id: string, change: Partial<Rule>) =>
    localRef.current.map((rule) => (rule.id === id ? { ...rule, ...change } : rule));

  const actions: RowActions = {
    setEnabled: (id, enabled) => commit(changed(id, { enabled })),
    setTarget: (id, target) => commit(changed(id, { target })),
    type: (id, pattern) => setLocal(changed(id, { pattern })),
    focus: (id) => {
      editing.current = id;
    },
    leave: () => {
      editing.current = null;
      commit(localRef.current);
    },
    move: (id, by) => {
      const list = [...localRef.current];
      const from = list.findIndex((rule) => rule.id === id);
      const to = from + by;
      if (from < 0 || to < 0 || to >= list.length) return;
      [list[from], list[to]] = [list[to]!, list[from]!];
      commit(list);
    },
    remove: (id) => commit(localRef.current.filter((rule) => rule.id !== id)),
  };

  const addRule = () =>
    commit([...localRef.current, { id: newRuleId(), pattern: "", target: "proxy", enabled: true }]);

  const savePreset = () => {
    commands.savePreset(presetName.trim()).then((answer) => {
      take(answer);
      if (mounted.current) setPresetName("");
    }, ignore);
  };

  if (!rulesState) {
    return (
      <div class="view wide">
        <h1 class="view-heading">Rules</h1>
        <div class="card">
          <p class="hint">Loading…</p>
        </div>
      </div>
    );
  }

  const fixed = rulesState.mode !== "pac";

  return (
    <div class="view wide">
      <div class="heading-row">
        <h1 class="view-heading">Rules</h1>
        <span class="chip">{fixed ? "Fixed proxy (rules inactive)" : "PAC split tunneling"}</span>
      </div>

      {fixed && <div class="notice">{fixedNotice}</div>}

      {relaunch && (
        <div class="notice accent with-action" role="status">
          <span>
            Rules changed. <b>Relaunch Chrome</b> from the Status tab to apply them (the PAC is cached per launch).
          </span>
          <button type="button" class="link-btn" onClick={() => setRelaunch(false)}>
            Dismiss
          </button>
        </div>
      )}

      <div class="card row between">
        <span class="label">Unmatched domains go</span>
        <TargetToggle
          value={rulesState.defaultTarget}
          onChange={(target) => commands.setDefaultTarget(target).then(take, ignore)}
        />
      </div>

      <div class="card stack">
        <div class="row between">
          <span class="label">Rules · evaluated top to bottom, first match wins</span>
          <button type="button" class="btn btn-secondary btn-small" onClick={addRule}>
            + Add rule
          </button>
        </div>
        {local.length === 0 ? (
          <p class="hint">No rules yet. Every domain uses the default above.</p>
        ) : (
          <div class="stack">
            {local.map((rule, index) => (
              <RuleRow
                key={rule.id}
                rule={rule}
                first={index === 0}
                last={index === local.length - 1}
                actions={actions}
              />
            ))}
          </div>
        )}
      </div>

      <div class="card stack">
        <span class="label">Presets</span>
        <div class="row">
          <input
            type="text"
            class="field"
            placeholder="Preset name"
            value={presetName}
            onInput={(e) => setPresetName(e.currentTarget.value)}
          />
          <button
            type="button"
            class="btn btn-secondary btn-small"
            disabled={presetName.trim() === ""}
            onClick={savePreset}
          >
            Save current
          </button>
        </div>
        {rulesState.presets.length > 0 && (
          <div>
            {rulesState.presets.map((name, index) => (
              <div class="preset-row" key={index}>
                <span>{name}</span>
                <div class="row">
                  <button
                    type="button"
                    class="btn btn-secondary btn-small"
                    onClick={() => commands.loadPreset(name).then(take, ignore)}
                  >
                    Load
                  </button>
                  <IconButton
                    title="Delete preset"
                    danger
                    onClick={() => commands.deletePreset(name).then(take, ignore)}
                  >
                    ✕
                  </IconButton>
                </div>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
