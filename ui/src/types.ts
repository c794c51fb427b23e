// The program's answers, as the command layer writes them.

export type RuleTarget = "proxy" | "direct";
export type ProxyMode = "pac" | "fixed";
export type SessionMode = "sticky" | "rotate" | "hold";

export interface Creds {
  host: string;
  port: number;
  country: string;
  geo: string;
}

export interface RelayStatus {
  running: boolean;
  port: number | null;
  address: string | null;
}

export interface BootstrapState {
  signedIn: boolean;
  creds: Creds | null;
  relay: RelayStatus;
  chromeDetected: boolean;
}

export interface GateError {
  kind: string;
  message: string;
}

export interface ServiceHealth {
  configured: boolean;
  detail: string;
}

export interface ExitInfo {
  ip: string;
  city: string | null;
  region: string | null;
  country: string | null;
}

export interface SessionState {
  mode: SessionMode;
  remainingSecs: number | null;
  durationSecs: number;
  country: string;
  geo: string;
  slot: string;
}

export interface Rule {
  id: string;
  pattern: string;
  target: RuleTarget;
  enabled: boolean;
}

export interface RulesState {
  mode: ProxyMode;
  defaultTarget: RuleTarget;
  rules: Rule[];
  presets: string[];
  needsRelaunch: boolean;
}

export interface DomainTraffic {
  domain: string;
  requests: number;
  bytes: number;
}

export interface TrafficSnapshot {
  domains: DomainTraffic[];
  totalRequests: number;
  totalBytes: number;
}

export interface BandwidthState {
  sessionBytes: number;
  sessionLimit: number;
  monthBytes: number;
  monthLimit: number;
  overLimit: boolean;
}

export interface LeanState {
  enabled: boolean;
  savedBytes: number;
}

export interface UaSettings {
  userAgent: string | null;
  rewriteHttp: boolean;
}

export interface PrivacySettings {
  incognito: boolean;
  clearOnExit: boolean;
}

export type LeakStatus = "ok" | "warn" | "fail" | "info";

export interface LeakItem {
  id: string;
  label: string;
  status: LeakStatus | string;
  detail: string;
}

/** What the updater's check reports about an available update. */
export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

/** One progress message of an update download. */
export interface DownloadEvent {
  event: string;
  data?: unknown;
}
