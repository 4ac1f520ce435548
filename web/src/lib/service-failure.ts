// The classes of a failed service request and the one message each gives. Two classes: no answer (the
// service was not reached, the connection was cut or timed out, or the service said "not now") and an
// answer that refuses the request. Only the first is of the network class: what it was about stays valid
// and is sent again later; a refusal is about the request itself.

export const DEFAULT_FAILURE_TEXT = 'تعذر إتمام الطلب حالياً.';
export const TIMEOUT_TEXT = 'انتهت مهلة الاتصال بالخادم. تحقق من اتصال الإنترنت.';
export const NETWORK_TEXT = 'فشل الاتصال بالخادم. تحقق من اتصال الإنترنت.';

/** Statuses by which the service says it cannot take the request now, not that the request is wrong. */
const NOT_NOW_STATUSES = new Set([429, 502, 503, 504]);

/** An error object, also one made by another copy of this module or another realm. */
export function isErrorObject(value: unknown): value is { name?: unknown; message: string } {
  return (
    value instanceof Error ||
    (typeof value === 'object' && value !== null && typeof (value as { message?: unknown }).message === 'string')
  );
}

// The marks are properties that are not enumerable, so that they survive module copies and a marked
// error still compares equal to a plain error of the same text.
const NO_ANSWER = 'noAnswer';
const STATUS = 'status';

function marked(text: string, noAnswer: boolean, status: number | null): Error {
  const failure = new Error(text);
  if (noAnswer) Object.defineProperty(failure, NO_ANSWER, { value: true });
  if (status !== null) Object.defineProperty(failure, STATUS, { value: status });
  return failure;
}

/** True for a failure of the network class: the request got no answer that judged it. */
export function isNetworkFailure(value: unknown): boolean {
  return isErrorObject(value) && (value as Record<string, unknown>)[NO_ANSWER] === true;
}

/** The status of the answer that refused the request, or null when there was no such answer. */
export function refusalStatus(value: unknown): number | null {
  if (!isErrorObject(value) || isNetworkFailure(value)) return null;
  const status = (value as Record<string, unknown>)[STATUS];
  return typeof status === 'number' ? status : null;
}

/** The same failure in the network class, keeping its message (a failure that names no text gets one). */
export function asNoAnswer(value: unknown): Error {
  if (isNetworkFailure(value)) return value as Error;
  return marked(isErrorObject(value) && value.message ? value.message : NETWORK_TEXT, true, null);
}

function textsOf(source: unknown): string[] {
  if (typeof source === 'string') {
    const trimmed = source.trim();
    return trimmed ? [trimmed] : [];
  }
  if (Array.isArray(source)) {
    return source.filter((item): item is string => typeof item === 'string').flatMap(textsOf);
  }
  return [];
}

/** One message from an error answer: the body's messages, else its text, else the fallback. */
export function errorMessageFrom(body: unknown, text = '', fallback = ''): string {
  if (body !== null && typeof body === 'object') {
    const record = body as Record<string, unknown>;
    const sources: unknown[] = [record.message, record.error, record.error_description];
    const errors = record.errors;
    if (errors !== null && typeof errors === 'object') sources.push(...Object.values(errors));
    const messages = [...new Set(sources.flatMap(textsOf))];
    if (messages.length > 0) return messages.join(' \n');
  }
  const trimmed = text.trim();
  if (trimmed) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(trimmed);
    } catch {
      return trimmed;
    }
    return errorMessageFrom(parsed, '', fallback);
  }
  return fallback || DEFAULT_FAILURE_TEXT;
}

/** The message a failed answer gives: a message that names the network reads as the network text. */
function answerText(message: string): string {
  return message.includes('fetch') || message.includes('network') ? NETWORK_TEXT : message;
}

/**
 * The failure of an answer outside 200-299, its body read whole. "Not now" (a busy or failing gateway, a
 * rate limit, any answer that says when to come back) is no answer; every other status refuses.
 */
export async function failureOfAnswer(response: Response): Promise<Error> {
  const text = await response.text();
  let body: unknown;
  if ((response.headers.get('content-type') ?? '').includes('json')) {
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined;
    }
  }
  const notNow = NOT_NOW_STATUSES.has(response.status) || response.headers.has('retry-after');
  return marked(answerText(errorMessageFrom(body, text, response.statusText)), notNow, response.status);
}

/**
 * What the engine raised during an exchange: AbortError for the time-out, TypeError for a failed or cut
 * connection (while the body was read included) are no answer. A failure already classed, or any other
 * error (a success body that is not JSON), passes unchanged.
 */
export function failureOfThrown(error: unknown): unknown {
  if (!isErrorObject(error) || isNetworkFailure(error) || refusalStatus(error) !== null) return error;
  if (error.name === 'AbortError') return marked(TIMEOUT_TEXT, true, null);
  if (error.name === 'TypeError') return marked(NETWORK_TEXT, true, null);
  return error;
}
