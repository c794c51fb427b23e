import type { Creds } from "../../types";

export function SettingsView(_props: { creds: Creds | null; onSignOut: () => Promise<void> }) {
  return (
    <div class="view">
      <h1 class="view-heading">Settings</h1>
    </div>
  );
}
