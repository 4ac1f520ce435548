import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeQueryClient, retryDelay } from './query-client';

describe('queryClient', () => {
  afterEach(() => vi.useRealTimers());

  it('retries a failed query three times, after 1 s, 2 s and 4 s, then reports the error', async () => {
    vi.useFakeTimers();
    const client = makeQueryClient();
    const attempts: number[] = [];
    const outcome = client.fetchQuery({
      queryKey: ['contracts'],
      queryFn: () => {
        attempts.push(Date.now());
        return Promise.reject(new Error('تعذر تحميل العقود'));
      },
    });
    outcome.catch(() => undefined);

    await vi.runAllTimersAsync();

    await expect(outcome).rejects.toThrow('تعذر تحميل العقود');
    expect(attempts.slice(1).map((time, index) => time - (attempts[index] ?? 0))).toEqual([1000, 2000, 4000]);
  });

  it('caps the wait at 30 s', () => {
    expect([0, 1, 2, 5, 10].map(retryDelay)).toEqual([1000, 2000, 4000, 30_000, 30_000]);
  });
});
