import { useEffect, useState } from "preact/hooks";
import * as commands from "./commands";
import { GateCard } from "./GateCard";
import { useMounted } from "./lifecycle";
import { Sidebar, type ViewId } from "./Sidebar";
import type { BootstrapState } from "./types";
import { UpdateToast } from "./UpdateToast";
import { RulesView } from "./views/rules/RulesView";
import { SettingsView } from "./views/settings/SettingsView";
import { StatusView } from "./views/status/StatusView";
import { TrafficView } from "./views/traffic/TrafficView";

/** What the page shows when `bootstrap` itself fails: the sign-in screen. */
export const signedOutBoot: BootstrapState = {
  signedIn: false,
  creds: null,
  relay: { running: false, port: null, address: null },
  chromeDetected: false,
};

export function App() {
  const [boot, setBoot] = useState<BootstrapState | null>(null);
  const [signedIn, setSignedIn] = useState(false);
  const [view, setView] = useState<ViewId>("status");
  const mounted = useMounted();

  useEffect(() => {
    commands.bootstrap().then(
      (state) => {
        if (!mounted.current) return;
        setBoot(state);
        setSignedIn(state.signedIn);
      },
      () => {
        if (mounted.current) setBoot(signedOutBoot);
      },
    );
  }, []);

  const afterSignIn = async () => {
    const state = await commands.bootstrap();
    setBoot(state);
    setSignedIn(true);
  };

  const signOut = async () => {
    try {
      await commands.gateSignOut();
    } catch {
      return; // still signed in: nothing changes
    }
    setSignedIn(false);
    setView("status");
    try {
      setBoot(await commands.bootstrap());
    } catch {
      setBoot(signedOutBoot);
    }
  };

  if (!boot) return <div class="splash">Loading…</div>;

  if (!signedIn) {
    return (
      <div class="gate-screen">
        <GateCard onSignedIn={afterSignIn} />
        <UpdateToast key="gate" />
      </div>
    );
  }

  return (
    <div class="shell">
      <Sidebar view={view} onSelect={setView} />
      <main class="main">
        {view === "status" && <StatusView creds={boot.creds} chromeDetected={boot.chromeDetected} />}
        {view === "traffic" && <TrafficView />}
        {view === "rules" && <RulesView />}
        {view === "settings" && <SettingsView creds={boot.creds} onSignOut={signOut} />}
      </main>
      <UpdateToast key="shell" />
    </div>
  );
}
