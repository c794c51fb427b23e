import { useState } from "preact/hooks";
import * as commands from "./commands";
import { useLoadAtMount } from "./lifecycle";
import type { UpdateInfo } from "./types";

const failedText = "Update failed — try again later.";

/** The notice of an available update, over whichever screen holds it. */
export function UpdateToast() {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const mounted = useLoadAtMount(commands.updaterCheck, (found) => {
    if (found) setUpdate(found);
  });

  if (!update || dismissed) return null;

  const install = async () => {
    setBusy(true);
    setStatus("Downloading…");
    try {
      await commands.updaterDownloadAndInstall(update.rid, (message) => {
        if (mounted.current && message?.event === "Finished") setStatus("Installing…");
      });
      // Once the notice has gone with its screen, its answers change nothing, the restart included:
      // the installed version then runs from the next start.
      if (!mounted.current) return;
      setStatus("Restarting…");
      await commands.processRestart();
    } catch (rejection) {
      if (!mounted.current) return;
      setStatus(commands.rejectionText(rejection, failedText));
      setBusy(false);
    }
  };

  return (
    <div class="update-toast" role="status">
      <div class="update-title">Update available</div>
      <p class="update-line">
        v{update.version} is ready. {status ?? "Install and restart?"}
      </p>
      <div class="update-actions">
        <button type="button" class="btn btn-secondary btn-small" disabled={busy} onClick={() => setDismissed(true)}>
          Later
        </button>
        <button type="button" class="btn btn-primary btn-small" disabled={busy} onClick={install}>
          {busy ? "Working…" : "Install"}
        </button>
      </div>
    </div>
  );
}
