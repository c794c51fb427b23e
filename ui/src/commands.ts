// The command client: one wrapper per command the page calls, over whichever transport the
// page found at start. Nothing else in the page knows which transport that is.
import { bridgeTransport, takeBridgeToken } from "./transport/bridge";
import type { Transport } from "./transport/transport";
import { windowTransport } from "./transport/window";
import type {
  BandwidthState,
  BootstrapState,
  Creds,
  DownloadEvent,
  ExitInfo,
  LeakItem,
  LeanState,
  PrivacySettings,
  ProxyMode,
  RelayStatus,
  Rule,
  RuleTarget,
  RulesState,
  ServiceHealth,
  SessionMode,
  SessionState,
  TrafficSnapshot,
  UaSettings,
  UpdateInfo,
} from "./types";

let transport: Transport | null = null;

function pickTransport(): Transport {
  if (window.tarnwick) return windowTransport(window.tarnwick);
  return bridgeTransport(takeBridgeToken());
}

/** Replaces the transport; the tests hand in a scripted one. */
export function useTransport(next: Transport | null): void {
  transport = next;
}

function current(): Transport {
  transport ??= pickTransport();
  return transport;
}

function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(name, args) as Promise<T>;
}

export const bootstrap = () => call<BootstrapState>("bootstrap");
export const gateLogin = (username: string, password: string, remember: boolean) =>
  call<Creds>("gate_login", { username, password, remember });
export const gateSignOut = () => call<null>("gate_sign_out");
export const checkService = () => call<ServiceHealth>("check_service");

export const relayStart = () => call<RelayStatus>("relay_start");
export const relayStop = () => call<null>("relay_stop");
export const relayStatus = () => call<RelayStatus>("relay_status");
export const relayExitInfo = () => call<ExitInfo>("relay_exit_info");
export const launchChrome = () => call<null>("launch_chrome");

export const sessionState = () => call<SessionState>("session_state");
export const sessionSetMode = (mode: SessionMode) => call<SessionState>("session_set_mode", { mode });
export const sessionSetDuration = (minutes: number) => call<SessionState>("session_set_duration", { minutes });
export const sessionNewIdentity = () => call<SessionState>("session_new_identity");
export const sessionSetGeo = (country: string, geo: string) =>
  call<SessionState>("session_set_geo", { country, geo });

export const getRules = () => call<RulesState>("get_rules");
export const setRules = (rules: Rule[]) => call<RulesState>("set_rules", { rules });
export const setDefaultTarget = (target: RuleTarget) => call<RulesState>("set_default_target", { target });
export const setProxyMode = (mode: ProxyMode) => call<RulesState>("set_proxy_mode", { mode });
export const quickRule = (domain: string, target: RuleTarget) => call<RulesState>("quick_rule", { domain, target });
export const savePreset = (name: string) => call<RulesState>("save_preset", { name });
export const loadPreset = (name: string) => call<RulesState>("load_preset", { name });
export const deletePreset = (name: string) => call<RulesState>("delete_preset", { name });

export const trafficSnapshot = () => call<TrafficSnapshot>("traffic_snapshot");
export const trafficClear = () => call<null>("traffic_clear");

export const leanState = () => call<LeanState>("lean_state");
export const setLeanMode = (enabled: boolean) => call<LeanState>("set_lean_mode", { enabled });
export const bandwidthState = () => call<BandwidthState>("bandwidth_state");
export const setBandwidthLimits = (sessionMb: number, monthMb: number) =>
  call<BandwidthState>("set_bandwidth_limits", { sessionMb, monthMb });
export const leakCheck = () => call<LeakItem[]>("leak_check");

export const privacySettings = () => call<PrivacySettings>("privacy_settings");
export const setIncognito = (enabled: boolean) => call<null>("set_incognito", { enabled });
export const setClearOnExit = (enabled: boolean) => call<null>("set_clear_on_exit", { enabled });
export const clearBrowsingData = () => call<number>("clear_browsing_data");
export const uaSettings = () => call<UaSettings>("ua_settings");
export const setUserAgent = (agent: string) => call<null>("set_user_agent", { agent });
export const setUaRewrite = (enabled: boolean) => call<null>("set_ua_rewrite", { enabled });

// The shell's updater and process components.
export const updaterCheck = () => call<UpdateInfo | null>("plugin:updater|check");
export const updaterDownloadAndInstall = (rid: number, onEvent: (event: DownloadEvent) => void) =>
  call<null>("plugin:updater|download_and_install", {
    onEvent: current().channel((message) => onEvent(message as DownloadEvent)),
    rid,
  });
export const processRestart = () => call<null>("plugin:process|restart");

/** The common rule: a text rejection is shown as it is, anything else as the action's fallback. */
export function rejectionText(rejection: unknown, fallback: string): string {
  return typeof rejection === "string" ? rejection : fallback;
}
