// The frame of the contracts and work diary screens: the product heading, the connection badge and a
// centred, scrolling content column.
import { useEffect, useState, type ReactNode } from 'react';
import { appImageUrl } from '../lib/app-image';
import { engineOnline, followNetwork } from '../lib/network';

export interface PageFrameProps {
  title: string;
  subtitle?: string;
  /** Placed after the connection badge. */
  actions?: ReactNode;
  /** Width class of the content column. */
  widthClass?: string;
  children: ReactNode;
}

/** The engine's online flag, following its online and offline events. */
function useOnline(): boolean {
  const [online, setOnline] = useState(engineOnline);
  useEffect(() => followNetwork(setOnline), []);
  return online;
}

export function PageFrame({ title, subtitle, actions, widthClass = 'max-w-[1180px]', children }: PageFrameProps) {
  const online = useOnline();
  return (
    <div className="vlk-app-bg flex h-screen flex-col">
      <header className="border-b border-[rgba(163,132,86,0.16)] bg-white/60 backdrop-blur-xl">
        <div className="mx-auto flex max-w-[1320px] items-center justify-between gap-4 px-6 py-4">
          <div className="flex min-w-0 items-center gap-3">
            <span className="vlk-logo-chip !h-12 !w-12 flex-none !rounded-[16px]">
              <img src={appImageUrl} alt="Velkor" className="h-8 w-8" />
            </span>
            <div className="min-w-0">
              <span className="vlk-kicker">Velkor Tracker</span>
              <h1 className="mt-1 truncate text-[19px] font-[800] leading-7 text-ink">{title}</h1>
              {subtitle && <p className="truncate text-small text-text-muted">{subtitle}</p>}
            </div>
          </div>
          <div className="flex flex-none items-center gap-3">
            <span
              className="vlk-panel-soft inline-flex items-center gap-2 rounded-full px-3 py-1.5 text-small font-[700] text-ink"
              data-online={online}
            >
              <span className={`h-2.5 w-2.5 rounded-full ${online ? 'bg-success' : 'bg-warning'}`} aria-hidden="true" />
              {online ? 'متصل الآن' : 'غير متصل'}
            </span>
            {actions}
          </div>
        </div>
      </header>
      <main className="flex-1 overflow-y-auto">
        <div className={`mx-auto w-full px-6 py-6 ${widthClass}`}>{children}</div>
      </main>
    </div>
  );
}
