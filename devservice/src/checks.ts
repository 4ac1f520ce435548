// Field checks for request bodies. Problems are collected per field and answered together with 422,
// so a faulty client learns every wrong field of a request at once.

import { apiError, type HttpError } from "./http-util.ts";

const ISO_UTC_MS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export class FieldChecker {
  readonly errors: Record<string, string[]> = {};

  fail(field: string, message: string): void {
    (this.errors[field] ??= []).push(`${field} ${message}`);
  }

  ok(): boolean {
    return Object.keys(this.errors).length === 0;
  }

  // The 422 answer; its message names the first problem.
  error(what: string): HttpError {
    const first = Object.values(this.errors)[0]?.[0] ?? "is invalid";
    return apiError(422, `invalid ${what}: ${first}`, this.errors);
  }

  text(value: unknown, field: string): string {
    if (typeof value !== "string") {
      this.fail(field, "must be a string");
      return "";
    }
    return value;
  }

  uuid(value: unknown, field: string): string {
    const text = this.text(value, field);
    if (typeof value === "string" && !UUID_V4.test(text)) this.fail(field, "must be a version-4 UUID");
    return text;
  }

  time(value: unknown, field: string): string {
    const text = this.text(value, field);
    if (typeof value === "string" && (!ISO_UTC_MS.test(text) || Number.isNaN(Date.parse(text)))) {
      this.fail(field, "must be an ISO-8601 UTC time with milliseconds, like 2026-12-14T09:30:00.000Z");
    }
    return text;
  }

  integer(value: unknown, field: string, min = Number.MIN_SAFE_INTEGER, max = Number.MAX_SAFE_INTEGER): number {
    if (typeof value !== "number" || !Number.isInteger(value)) {
      this.fail(field, "must be an integer");
      return 0;
    }
    if (value < min || value > max) this.fail(field, `must be between ${min} and ${max}`);
    return value;
  }

  // A whole number written in decimal, as multipart text fields carry numbers.
  decimal(value: string, field: string): number {
    if (!/^(0|[1-9]\d*)$/.test(value)) {
      this.fail(field, "must be a non-negative whole number in decimal");
      return 0;
    }
    return Number(value);
  }

  boolean(value: unknown, field: string): boolean {
    if (typeof value !== "boolean") {
      this.fail(field, "must be a boolean");
      return false;
    }
    return value;
  }

  textOrNull(value: unknown, field: string): string | null {
    if (value === null) return null;
    if (typeof value !== "string") {
      this.fail(field, "must be a string or null");
      return null;
    }
    return value;
  }
}
