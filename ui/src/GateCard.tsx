import { useEffect, useRef, useState } from "preact/hooks";
import * as commands from "./commands";
import { gateErrorText } from "./gate";
import { useMounted } from "./lifecycle";
import { Brand } from "./Sidebar";

export function GateCard({ onSignedIn }: { onSignedIn: () => Promise<void> }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const usernameField = useRef<HTMLInputElement>(null);

  // A successful sign-in replaces this card with the shell before the attempt ends.
  const mounted = useMounted();

  useEffect(() => {
    usernameField.current?.focus();
  }, []);

  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await commands.gateLogin(username.trim(), password, remember);
      await onSignedIn();
    } catch (rejection) {
      if (mounted.current) setError(gateErrorText(rejection));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <form class="card gate-card" onSubmit={submit}>
      <Brand />
      <p class="hint">Sign in to unlock the relay.</p>
      <label class="field-group">
        <span class="label">Username</span>
        <input
          class="field"
          name="username"
          autocomplete="username"
          ref={usernameField}
          value={username}
          disabled={busy}
          onInput={(e) => setUsername(e.currentTarget.value)}
        />
      </label>
      <label class="field-group">
        <span class="label">Password</span>
        <input
          class="field"
          type="password"
          name="password"
          autocomplete="current-password"
          value={password}
          disabled={busy}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
      </label>
      <label class="check">
        <input
          type="checkbox"
          checked={remember}
          disabled={busy}
          onChange={(e) => setRemember(e.currentTarget.checked)}
        />
        <span>Remember me on this device</span>
      </label>
      {error !== null && <p class="error-text">{error}</p>}
      <button type="submit" class="btn btn-primary" disabled={busy || username === "" || password === ""}>
        {busy ? "Checking…" : "Sign in"}
      </button>
    </form>
  );
}
