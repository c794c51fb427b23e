// Formatting shared by the views.

const byteUnits = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  // A fraction of a byte has a negative logarithm; it still counts in bytes.
  let index = Math.min(Math.max(0, Math.floor(Math.log(n) / Math.log(1024))), byteUnits.length - 1);
  // The quotient of the two logarithms can fall a hair short at exact powers of 1024.
  if (index < byteUnits.length - 1 && n >= Math.pow(1024, index + 1)) index += 1;
  const value = n / Math.pow(1024, index);
  return `${index === 0 ? value.toFixed(0) : value.toFixed(2)} ${byteUnits[index]}`;
}

export function formatCountdown(seconds: number): string {
  const whole = Math.floor(Math.max(0, Number.isFinite(seconds) ? seconds : 0));
  const two = (v: number) => String(v).padStart(2, "0");
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

export function geoLabel(geo: string | null | undefined): string {
  if (!geo) return "—";
  return geo
    .replace(/^city_/, "")
    .replace(/_/g, " ")
    .replace(/(^|\s)(\S)/g, (_, space: string, first: string) => space + first.toUpperCase());
}

/** A session's or sign-in's target place: the geo's label and the country code, as "Reno (US)". */
export function placeLabel(country: string, geo: string | null | undefined): string {
  return `${geoLabel(geo)} (${country.toUpperCase()})`;
}

export function locationLabel(city: string | null | undefined, region: string | null | undefined): string {
  const parts = [city, region].filter((p): p is string => !!p);
  return parts.length ? parts.join(", ") : "Unknown location";
}

/** A count with the web view's digit grouping. */
export function formatCount(n: number): string {
  return n.toLocaleString();
}
