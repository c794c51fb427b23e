import { describe, expect, it } from "vitest";
import { formatBytes, formatCountdown, geoLabel, locationLabel } from "./format";

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;
const TB = GB * 1024;

describe("formatBytes", () => {
  it.each([
    [512, "512 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1536, "1.50 KB"],
    [1_048_575, "1024.00 KB"],
    [1_048_576, "1.00 MB"],
    [5 * TB * 1024, "5120.00 TB"],
    [0, "0 B"],
    [-1, "0 B"],
    [-2048, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [Number.NEGATIVE_INFINITY, "0 B"],
    [0.5, "1 B"],
  ])("%s gives %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  // At each boundary the exact power moves to the next unit and one byte less stays below it.
  it.each([
    [KB, "1.00 KB", "1023 B"],
    [MB, "1.00 MB", "1024.00 KB"],
    [GB, "1.00 GB", "1024.00 MB"],
    [TB, "1.00 TB", "1024.00 GB"],
    [TB * 1024, "1024.00 TB", "1024.00 TB"],
  ])("around %s: %s, one less %s", (power, at, below) => {
    expect(formatBytes(power)).toBe(at);
    expect(formatBytes(power - 1)).toBe(below);
  });

  it.each([2, 3, 7, 100, 1023])("every multiple of a power stays in that unit (%s ×)", (m) => {
    expect(formatBytes(m * KB)).toBe(`${m}.00 KB`);
    expect(formatBytes(m * MB)).toBe(`${m}.00 MB`);
    expect(formatBytes(m * GB)).toBe(`${m}.00 GB`);
    expect(formatBytes(m * TB)).toBe(`${m}.00 TB`);
  });
});

describe("formatCountdown", () => {
  it.each([
    [600, "10:00"],
    [59.9, "00:59"],
    [-3, "00:00"],
    [0, "00:00"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "60:00"],
    [6000, "100:00"],
    [Number.NaN, "00:00"],
  ])("%s gives %s", (seconds, text) => {
    expect(formatCountdown(seconds)).toBe(text);
  });
});

describe("geoLabel", () => {
  it.each([
    ["city_los_angeles", "Los Angeles"],
    ["city_reno", "Reno"],
    ["new_york", "New York"],
    ["city_salt_lake_city", "Salt Lake City"],
    ["Paris", "Paris"],
    ["", "—"],
    [undefined, "—"],
    [null, "—"],
  ])("%s gives %s", (geo, text) => {
    expect(geoLabel(geo)).toBe(text);
  });

  it("removes only a leading city_", () => {
    expect(geoLabel("x_city_y")).toBe("X City Y");
  });
});

describe("locationLabel", () => {
  it.each([
    ["Reno", "Nevada", "Reno, Nevada"],
    ["Reno", "", "Reno"],
    ["", "Nevada", "Nevada"],
    ["Reno", null, "Reno"],
    [undefined, "Nevada", "Nevada"],
    ["", "", "Unknown location"],
    [null, undefined, "Unknown location"],
    [undefined, undefined, "Unknown location"],
  ])("%s and %s give %s", (city, region, text) => {
    expect(locationLabel(city, region)).toBe(text);
  });
});
