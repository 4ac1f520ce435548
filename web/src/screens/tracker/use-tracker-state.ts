// The tracker screen's state: the selection, the work session with the contract it was started for,
// and the screen's timers; the capture runs are `useCaptureRuns`'. Made when the screen mounts and
// dropped with it; only the previous capture run outlives it (previous-run.ts).
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { contractsQueryOptions } from '../../lib/api/contracts';
import { configQueryOptions } from '../../lib/api/service-config';
import { startSession } from '../../lib/api/start-session';
import { stopSession } from '../../lib/api/stop-session';
import { versionQueryOptions } from '../../lib/api/version';
import { workDiaryQueryKey, workDiaryQueryOptions } from '../../lib/api/work-diary';
import { APP_VERSION } from '../../lib/app-version';
import type { Contract } from '../../lib/api/types';
import { checkScreenPermission, cleanupQueue, notifySessionStarted } from '../../lib/native';
import { sessionStore } from '../../lib/session-store';
import { weekKey as weekKeyOf } from '../../lib/week-key';
import {
  CLEANUP_PERIOD_MS,
  CLEANUP_RETENTION_MINUTES,
  CLOCK_TICK_MS,
  QUEUE_VIEW_MS,
  reuploadPeriodMs,
} from './capture-schedule';
import { clearDeadLetterQueue as clearDeadLetters } from './reupload';
import { isoTime, trackerEnv, type TrackerEnv } from './tracker-env';
import { useCaptureRuns } from './use-capture-runs';
import { useContractSelection } from './use-contract-selection';
import { useQueueView } from './use-queue-view';
import {
  captureAllOf,
  contractTitle,
  contractWeek,
  cycleFraction,
  formatMinutesPretty,
  intervalMsOf,
  isFundsBlocked,
  lastCaptureLabel,
  latestScreenshotOf,
  liveActivityPercent,
  localDate,
  nextCaptureLabel,
  nextCaptureMs,
  nextCapturePercent,
  offsetSecondsOf,
  recentOf,
  sameLocalDate,
  sumMinutes,
  timerHrsMins,
  todaySegments,
} from './tracker-values';

export const NO_SELECTED_CONTRACT_TEXT = 'لا يوجد عقد محدد';
export const NO_ACTIVE_SESSION_TEXT = 'لا توجد جلسة نشطة';

export interface TrackerOptions {
  /** The route's `contractId`, when it is a number. */
  initialContractId?: number | null;
  env?: Partial<TrackerEnv>;
}

interface RunningSession {
  id: string;
  startedAt: string;
  /** Monotonic clock at the start. */
  startPerf: number;
  /** The contract's record at the start; every run and the stop on block are this contract's. */
  contract: Contract;
}

/**
 * The route's `contractId` read as a whole number: digits only. Anything else ("12abc", "12.9", "1e3",
 * " 7") selects nothing rather than a contract the text merely begins with or stands for.
 */
export function contractIdFromQuery(value: string | null): number | null {
  if (value === null || !/^[0-9]+$/.test(value)) return null;
  const id = Number(value);
  return Number.isSafeInteger(id) ? id : null;
}

export function useTrackerState({ initialContractId = null, env: overrides }: TrackerOptions = {}) {
  const [env] = useState(() => trackerEnv(overrides));
  const queryClient = useQueryClient();
  const user = sessionStore((state) => state.user);

  const contractsQuery = useQuery(contractsQueryOptions());
  const config = useQuery(configQueryOptions()).data;
  const version = useQuery(versionQueryOptions()).data;

  const [taskName, setTaskName] = useState('');
  const [captureError, setCaptureError] = useState<string | null>(null);
  const [session, setSessionState] = useState<RunningSession | null>(null);
  const [forceUpdate, setForceUpdate] = useState(false);
  const [hasRemoteUpdate, setHasRemoteUpdate] = useState(false);
  const [isOnline, setIsOnline] = useState(() => env.online());
  const [now, setNow] = useState(() => env.now());
  const nowRef = useRef(now);
  const [showManualModal, setShowManualModal] = useState(false);
  const [manualDuration, setManualDuration] = useState(0);
  const [manualNote, setManualNote] = useState('');
  const [showDeadLetterModal, setShowDeadLetterModal] = useState(false);
  const [startInFlight, setStartInFlight] = useState(false);
  const [stopInFlight, setStopInFlight] = useState(false);

  // Written together with the state they mirror, so that calls made before the next rendering see them.
  const sessionRef = useRef<RunningSession | null>(null);
  const startInFlightRef = useRef(false);
  const stopInFlightRef = useRef(false);

  const setSession = useCallback((next: RunningSession | null) => {
    sessionRef.current = next;
    setSessionState(next);
  }, []);

  const markDiaryStale = useCallback(
    (contractId: number, week: string) => {
      queryClient.invalidateQueries({ queryKey: workDiaryQueryKey(contractId, week) }).catch(() => undefined);
    },
    [queryClient],
  );

  // --- derived values ---------------------------------------------------------------------------

  const contracts = contractsQuery.data;
  const selection = useContractSelection(contracts, initialContractId, sessionRef);
  const { selectedContractId, selectedContract, fundsBlocked } = selection;
  const intervalMs = intervalMsOf(config);
  const captureAll = captureAllOf(config);
  const weekKey = weekKeyOf(new Date(now));
  const activeSessionId = session?.id ?? null;
  // The session's contract as the last list has it, for its funds and title; its record at the start
  // when the list no longer holds it.
  const trackedContract = session
    ? (contracts?.find((contract) => contract.id === session.contract.id) ?? session.contract)
    : null;
  // The screen shows another contract than the one tracked: the session's own figures stay off it.
  const otherShown =
    trackedContract !== null && selectedContract !== undefined && selectedContract.id !== trackedContract.id;
  const sessionStartedAt = otherShown ? null : (session?.startedAt ?? null);

  const diary = useQuery({
    ...workDiaryQueryOptions(selectedContractId ?? 0, weekKey),
    enabled: selectedContractId !== null,
  }).data;

  const weekRef = useRef(weekKey);
  useLayoutEffect(() => {
    weekRef.current = weekKey;
  });

  // --- capture runs and the queue --------------------------------------------------------------

  const queue = useQueueView({
    env,
    setCaptureError,
    markDiaryStale: (contractId) => markDiaryStale(contractId, weekRef.current),
  });
  const { refresh, reuploadQueue } = queue;

  const runs = useCaptureRuns({
    env,
    session: session && trackedContract ? { id: session.id, contract: trackedContract } : null,
    taskName,
    intervalMs,
    captureAll,
    offsetSeconds: offsetSecondsOf(config),
    weekKey,
    returns: selection.returns,
    setCaptureError,
    refreshQueueView: refresh,
    markDiaryStale,
  });
  const { clearSessionValues } = runs;

  // --- session ----------------------------------------------------------------------------------

  async function startTracking(): Promise<void> {
    if (selectedContractId === null) throw new Error(NO_SELECTED_CONTRACT_TEXT);
    if (startInFlightRef.current) return;
    const contract: Contract = selectedContract ?? { id: selectedContractId };
    const title = contractTitle(contract);
    startInFlightRef.current = true;
    setStartInFlight(true);
    try {
      const answer = await startSession({
        contractId: selectedContractId,
        deviceId: env.uuid(),
        startedAt: isoTime(env.now()),
        taskName,
      });
      setSession({
        id: answer.session_id,
        startedAt: answer.server_time || isoTime(env.now()),
        startPerf: env.monotonic(),
        contract,
      });
      void notifySessionStarted(title);
    } finally {
      startInFlightRef.current = false;
      setStartInFlight(false);
    }
  }

  async function stopTracking(): Promise<void> {
    const running = sessionRef.current;
    if (!running) throw new Error(NO_ACTIVE_SESSION_TEXT);
    if (stopInFlightRef.current) return;
    stopInFlightRef.current = true;
    setStopInFlight(true);
    try {
      await stopSession(running.id, isoTime(env.now()));
      setSession(null);
      clearSessionValues();
    } finally {
      stopInFlightRef.current = false;
      setStopInFlight(false);
    }
  }

  // One session at a time: another contract's view cannot stop it, nor start a second one.
  const startStopDisabled = activeSessionId
    ? stopInFlight || otherShown
    : !selectedContract || startInFlight || forceUpdate || fundsBlocked;

  const handlePrimaryControl = () => {
    if (startStopDisabled) return;
    const running = sessionRef.current !== null;
    // A failed start or stop shows nothing and changes nothing; the button works again at once.
    (running ? stopTracking() : startTracking()).catch((error: unknown) =>
      console.error(running ? 'session stop failed' : 'session start failed', error),
    );
  };

  // Stop on block, judged on the session's own contract: asked for again at each clock tick while the
  // block holds and the stop fails.
  const trackedBlocked = trackedContract !== null && isFundsBlocked(trackedContract);
  const stopOnBlock = useRef(stopTracking);
  useLayoutEffect(() => {
    stopOnBlock.current = stopTracking;
  });
  const retryingStopRef = useRef(false);
  useLayoutEffect(() => {
    retryingStopRef.current = trackedBlocked;
  });
  useEffect(() => {
    if (!trackedBlocked || stopInFlightRef.current) return;
    stopOnBlock.current().catch((error: unknown) => console.error('session stop failed', error));
  }, [trackedBlocked, now]);

  // A changed version reply can only raise the two flags, never lower them.
  useEffect(() => {
    if (!version) return;
    if (version.force_update === true) setForceUpdate(true);
    if (version.latest_version && version.latest_version !== APP_VERSION) setHasRemoteUpdate(true);
  }, [version]);

  // --- the screen's timers ----------------------------------------------------------------------

  const { setScreenPermission } = runs;
  useEffect(() => {
    // The screen renders again only when the day or the week turns, or while a blocked session's stop is
    // asked for again; the figures that move each second tick in their own leaves (live-value.tsx).
    const tick = setInterval(() => {
      const next = env.now();
      if (!retryingStopRef.current && sameLocalDate(nowRef.current, next)) return;
      nowRef.current = next;
      setNow(next);
    }, CLOCK_TICK_MS);
    void refresh();
    const queueTimer = setInterval(() => void refresh(), QUEUE_VIEW_MS);
    checkScreenPermission()
      .then((permission) => setScreenPermission(permission))
      .catch((error: unknown) => console.warn('permission check failed', error));
    const cleanupTimer = setInterval(() => {
      cleanupQueue(CLEANUP_RETENTION_MINUTES).catch((error: unknown) => console.warn('queue cleanup failed', error));
    }, CLEANUP_PERIOD_MS);
    const goOnline = () => {
      setIsOnline(true);
      void reuploadQueue();
    };
    const goOffline = () => setIsOnline(false);
    window.addEventListener('online', goOnline);
    window.addEventListener('offline', goOffline);
    return () => {
      clearInterval(tick);
      clearInterval(queueTimer);
      clearInterval(cleanupTimer);
      window.removeEventListener('online', goOnline);
      window.removeEventListener('offline', goOffline);
    };
  }, [env, refresh, reuploadQueue, setScreenPermission]);

  useEffect(() => {
    const timer = setInterval(() => void reuploadQueue(), reuploadPeriodMs(intervalMs));
    return () => clearInterval(timer);
  }, [intervalMs, weekKey, reuploadQueue]);

  // --- display values ---------------------------------------------------------------------------

  const { pendingSegments, pendingScreenshots, deadSegments, deadScreenshots, hasDeadItems } = queue;
  const today = todaySegments(diary, localDate(now));
  const week = contractWeek(selectedContract);
  // The session's capture, time and activity belong to its own contract's view alone.
  const shown = otherShown ? null : runs;
  const shownSessionId = otherShown ? null : activeSessionId;
  // Read at each tick by the leaves that show them.
  const elapsedMs = () => (session ? env.monotonic() - session.startPerf : 0);
  const fraction = () => cycleFraction(sessionStartedAt, elapsedMs(), intervalMs);

  const clearDeadLetterQueue = () => clearDeadLetters(refresh, () => setShowDeadLetterModal(false));

  return {
    user,
    contracts,
    isLoading: contractsQuery.isPending,
    error: contractsQuery.error,
    search: selection.search,
    setSearch: selection.setSearch,
    filteredContracts: selection.filteredContracts,
    selectedContractId,
    setSelectedContractId: selection.setSelectedContractId,
    selectedContract,
    showTracking: selectedContract !== undefined,
    hasRemoteUpdate,
    activeSessionId,
    isOnline,
    pendingSegments,
    pendingScreenshots,
    forceUpdate,
    setForceUpdate,
    hasDeadItems,
    deadSegments,
    deadScreenshots,
    todayMinutes: sumMinutes(today),
    weeklyUsed: week.used,
    weeklyTotal: week.total,
    weeklyPercent: week.percent,
    liveActivityPercent: liveActivityPercent(shown?.lastActivity ?? null, today),
    lastCaptureLabel: lastCaptureLabel(shown?.lastCaptureAt ?? null),
    localScreenshotPreview: shown?.localScreenshotPreview ?? null,
    latestScreenshot: latestScreenshotOf(diary),
    captureError,
    screenPermission: runs.screenPermission,
    recentSegments: recentOf(today),
    taskName,
    setTaskName,
    fundsBlocked,
    setShowManualModal,
    nextCaptureLabel: () => nextCaptureLabel(nextCaptureMs(shownSessionId, fraction(), intervalMs)),
    capturePending: runs.capturePending,
    timerHrsMins: () => timerHrsMins(sessionStartedAt, elapsedMs()),
    nextCapturePercent: () => nextCapturePercent(fraction()),
    handlePrimaryControl,
    startStopDisabled,
    showManualModal,
    manualDuration,
    setManualDuration,
    manualNote,
    setManualNote,
    showDeadLetterModal,
    setShowDeadLetterModal,
    blockReason: selection.blockReason,
    formatMinutesPretty,
    clearDeadLetterQueue,
    /** The contract the running session was started for, as the last list has it; none while idle. */
    trackedContract,
  };
}

export type TrackerViewModel = ReturnType<typeof useTrackerState>;
