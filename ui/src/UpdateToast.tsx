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

  // The notice may go with its screen (a sign-in or sign-out) while the update downloads. The
  // installed update still restarts the program; only the notice's own state is left alone then.
  const show = (text: string) => {
    if (mounted.current) setStatus(text);
  };

  const install = async () => {
    setBusy(true);
    setStatus("Downloading…");
    try {
      await commands.updaterDownloadAndInstall(update.rid, (message) => {
        if (message?.event === "Finished") show("Installing…");
      });
      show("Restarting…");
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
