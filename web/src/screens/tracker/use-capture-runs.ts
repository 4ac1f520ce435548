// The tracker screen's capture runs: the schedule that starts them for the running session, and what the
// last of them left for the screen (under way, permission, activity, preview, time).
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Contract } from '../../lib/api/types';
import type { ActivitySnapshot, ScreenPermission } from '../../lib/native';
import { runCaptureCycle, type CaptureRunOutput } from './capture-cycle';
import { useCaptureSchedule } from './capture-schedule';
import type { TrackerEnv } from './tracker-env';

export interface CaptureRunsInputs {
  env: TrackerEnv;
  /** The running session, with the record of the contract it was started for as it stands now. */
  session: { id: string; contract: Contract } | null;
  taskName: string;
  intervalMs: number;
  captureAll: boolean;
  offsetSeconds: number;
  weekKey: string;
  /** Counts the person's returns to the session's contract; each one restarts the schedule. */
  returns: number;
  /** The message of the last failed run, which the re-upload pass writes as well. */
  setCaptureError(message: string | null): void;
  refreshQueueView(): Promise<void>;
  markDiaryStale(contractId: number, weekKey: string): void;
}

export function useCaptureRuns(inputs: CaptureRunsInputs) {
  const { env, session } = inputs;
  const [capturePending, setCapturePendingState] = useState(false);
  const [lastCaptureAt, setLastCaptureAt] = useState<string | null>(null);
  const [lastActivity, setLastActivity] = useState<ActivitySnapshot | null>(null);
  const [screenPermission, setScreenPermission] = useState<ScreenPermission | null>(null);
  const [localScreenshotPreview, setPreviewState] = useState<string | null>(null);
  // Written together with the state they mirror, so that calls made before the next rendering see them.
  const pendingRef = useRef(false);
  const previewRef = useRef<string | null>(null);
  const mountedRef = useRef(true);

  /** One image at a time: the previous preview is released when another replaces it. */
  const setPreview = useCallback((png: Blob | null) => {
    const next = png && mountedRef.current ? URL.createObjectURL(png) : null;
    if (previewRef.current) URL.revokeObjectURL(previewRef.current);
    previewRef.current = next;
    setPreviewState(next);
  }, []);

  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      if (previewRef.current) URL.revokeObjectURL(previewRef.current);
      previewRef.current = null;
    };
  }, []);

  const output: CaptureRunOutput = {
    env,
    setCapturePending: (pending) => {
      pendingRef.current = pending;
      setCapturePendingState(pending);
    },
    setCaptureError: inputs.setCaptureError,
    setScreenPermission,
    setLastActivity,
    setPreview,
    setLastCaptureAt,
    refreshQueueView: inputs.refreshQueueView,
    markDiaryStale: inputs.markDiaryStale,
  };

  useCaptureSchedule({
    activeSessionId: session?.id ?? null,
    intervalMs: inputs.intervalMs,
    offsetSeconds: inputs.offsetSeconds,
    captureAll: inputs.captureAll,
    returns: inputs.returns,
    clock: env.now,
    random: env.random,
    isRunning: () => pendingRef.current,
    // Always the session's own contract, whatever the screen shows meanwhile.
    run: (bounds) =>
      runCaptureCycle(
        {
          contract: session?.contract,
          sessionId: session?.id ?? null,
          taskName: inputs.taskName,
          intervalMs: inputs.intervalMs,
          captureAll: inputs.captureAll,
          weekKey: inputs.weekKey,
          ...bounds,
        },
        output,
      ).then((outcome) => outcome.segmentEnd),
  });

  /** A stopped session's runs leave no time, preview or activity behind. */
  const clearSessionValues = useCallback(() => {
    setLastCaptureAt(null);
    setPreview(null);
    setLastActivity(null);
  }, [setPreview]);

  return {
    capturePending,
    lastCaptureAt,
    lastActivity,
    screenPermission,
    setScreenPermission,
    localScreenshotPreview,
    clearSessionValues,
  };
}
