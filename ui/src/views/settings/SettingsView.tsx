import type { Creds } from "../../types";
import { LeanGroup } from "./LeanGroup";
import { LimitsGroup } from "./LimitsGroup";
import { Group } from "./parts";
import { PrivacyGroup } from "./PrivacyGroup";
import { ProxyGroup, ProxyModeGroup } from "./ProxyGroups";
import { ServiceGroup } from "./ServiceGroup";
import { UserAgentGroup } from "./UserAgentGroup";

/**
 * Every setting the page can change. Each group loads its own values once at mount and sends
 * each change at once; there is no common save.
 */
export function SettingsView({ creds, onSignOut }: { creds: Creds | null; onSignOut: () => Promise<void> }) {
  return (
    <div class="view">
      <ProxyGroup creds={creds} />
      <ProxyModeGroup />
      <UserAgentGroup />
      <PrivacyGroup />
      <LeanGroup />
      <LimitsGroup />
      <ServiceGroup />
      <Group label="Account">
        <div class="row">
          <button type="button" class="btn btn-secondary" onClick={() => void onSignOut()}>
            Sign out
          </button>
        </div>
        <p class="hint">Clears the remembered login and stops the relay.</p>
      </Group>
      <Group label="Custom Chrome path">
        <p class="hint">
          Auto-detection covers the standard install locations. A field to point at a non-standard chrome.exe can be
          added here if needed.
        </p>
      </Group>
    </div>
  );
}
