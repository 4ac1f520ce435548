// The tracker screen's view of the upload queue and the re-upload pass that works through it. The
// screen's timers decide when the view is read and when a pass runs.
import { useCallback, useRef, useState } from 'react';
import type { QueueSnapshot } from '../../lib/native';
import { createReuploadQueue, emptyQueueView, refreshQueueView, type ReuploadDeps } from './reupload';
import { queueLists } from './tracker-values';

export function useQueueView({ env, setCaptureError, markDiaryStale }: Omit<ReuploadDeps, 'setQueueView'>) {
  const [queueView, setQueueViewState] = useState<QueueSnapshot>(emptyQueueView);
  // The queue is read every 15 s; an unchanged answer renders nothing again.
  const queueViewRef = useRef(queueView);
  const setQueueView = useCallback((next: QueueSnapshot) => {
    if (JSON.stringify(queueViewRef.current) === JSON.stringify(next)) return;
    queueViewRef.current = next;
    setQueueViewState(next);
  }, []);
  const refresh = useCallback(() => refreshQueueView(setQueueView), [setQueueView]);
  // Made once: the pass keeps its own guard against overlapping passes.
  const [reuploadQueue] = useState(() => createReuploadQueue({ env, setQueueView, setCaptureError, markDiaryStale }));
  return { ...queueLists(queueView), refresh, reuploadQueue };
}
