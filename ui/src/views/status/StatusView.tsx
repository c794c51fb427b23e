import type { Creds } from "../../types";

export function StatusView(_props: { creds: Creds | null; chromeDetected: boolean }) {
  return (
    <div class="view">
      <h1 class="view-heading">Status</h1>
    </div>
  );
}
