// The settings screen: the service's policies read-only, the theme, the device identifier, shortcuts,
// the privacy statement and signing out. Its other switches belong to the screen alone.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { applyRootTheme, readStoredTheme, THEME_STORAGE_KEY, type Theme } from '../../app/theme';
import { logout } from '../../lib/api/logout';
import { configQueryOptions } from '../../lib/api/service-config';
import type { ServiceConfig } from '../../lib/api/types';
import { formatClock } from '../../lib/dates';
import { sessionStore } from '../../lib/session-store';
import { readOrCreateDeviceId } from './device-id';
import { screenshotPolicy, serverPolicies } from './server-policies';
import { SettingRow } from './setting-row';
import { ToggleSwitch } from './toggle-switch';

export const SECTIONS = [
  'المظهر',
  'لقطات الشاشة',
  'المنطقة الزمنية',
  'التذكيرات',
  'الرسائل',
  'الخصوصية',
  'اختصارات لوحة المفاتيح',
  'متقدم',
] as const;
type Section = (typeof SECTIONS)[number];

const HEADINGS: Record<Section, string> = {
  المظهر: 'المظهر',
  'لقطات الشاشة': 'لقطات الشاشة',
  'المنطقة الزمنية': 'المنطقة الزمنية',
  التذكيرات: 'التذكيرات',
  الرسائل: 'الرسائل',
  الخصوصية: 'الخصوصية والأمان',
  'اختصارات لوحة المفاتيح': 'اختصارات لوحة المفاتيح',
  متقدم: 'متقدم',
};

const COPIED_FEEDBACK_MS = 1200;

/** Switches that live only while the screen is shown: nothing stores or reads them. */
interface LocalSwitches {
  reduceMotion: boolean;
  startReminder: boolean;
  stopAlert: boolean;
  newMessages: boolean;
}

const initialSwitches: LocalSwitches = {
  reduceMotion: false,
  startReminder: true,
  stopAlert: false,
  newMessages: false,
};

/**
 * Stores the theme (rewriting any other stored word as "light") and marks this window's root. A
 * refused write leaves the other windows as they are; this one still changes.
 */
function storeAndMarkTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch (error) {
    console.error('theme not stored', error);
  }
  // Storage events reach the other windows only; this one is marked here.
  applyRootTheme(theme);
}

const PRIVACY_TEXT =
  'يتم تشفير لقطات الشاشة والملفات المؤقتة بمفتاح محفوظ في مخزن النظام (Keychain/DPAPI/Secret Service) ولا تُحفظ في مسارات عشوائية خارج مجلد التطبيق.';
const PRIVACY_POINTS = [
  'يتم حذف الملفات بعد الرفع أو بعد انتهاء صلاحية قائمة الانتظار.',
  'الوصول للملفات محصور في مجلد بيانات التطبيق فقط.',
  'يمكنك حذف الجلسة الحالية أو إيقاف الالتقاط في أي وقت.',
];

export function SettingsScreen() {
  const { data: config } = useQuery(configQueryOptions());
  const userName = sessionStore((state) => state.user?.name);
  const [activeSection, setActiveSection] = useState<Section>('المظهر');
  const [theme, setTheme] = useState<Theme>('light');
  const [deviceId, setDeviceId] = useState('');
  const [copied, setCopied] = useState(false);
  const [switches, setSwitches] = useState(initialSwitches);
  const [signingOut, setSigningOut] = useState(false);
  const signOutRunning = useRef(false);
  const copyTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const applyTheme = (next: Theme) => {
    setTheme(next);
    storeAndMarkTheme(next);
  };

  useEffect(() => {
    setDeviceId(readOrCreateDeviceId());
    const stored = readStoredTheme();
    setTheme(stored);
    storeAndMarkTheme(stored);
  }, []);

  useEffect(() => {
    const timers = copyTimers.current;
    return () => {
      timers.forEach(clearTimeout);
      timers.clear();
    };
  }, []);

  const flip = (key: keyof LocalSwitches) => setSwitches((current) => ({ ...current, [key]: !current[key] }));

  const copyDeviceId = async () => {
    if (!deviceId) return;
    try {
      await navigator.clipboard.writeText(deviceId);
    } catch {
      return;
    }
    setCopied(true);
    // Every click has its own timer; whichever runs out first ends the feedback.
    const timer = setTimeout(() => {
      copyTimers.current.delete(timer);
      setCopied(false);
    }, COPIED_FEEDBACK_MS);
    copyTimers.current.add(timer);
  };

  const signOut = async () => {
    if (signOutRunning.current) return;
    signOutRunning.current = true;
    setSigningOut(true);
    try {
      // The session ends whatever the service answered; only a failed write is left to say.
      await logout();
    } catch (error) {
      // The window is signed out all the same: the store has changed before it writes.
      console.error('signed-out session not stored', error);
    }
    signOutRunning.current = false;
    setSigningOut(false);
  };

  return (
    <main className="vlk-app-bg px-6 py-8 text-ink" data-screen="settings">
      <div className="mx-auto max-w-[1320px]">
        <header className="flex items-center justify-between gap-4">
          <div>
            <span className="vlk-kicker">لوحة الضبط</span>
            <h1 className="mt-3 text-[30px] font-[800] leading-tight">الإعدادات</h1>
          </div>
          <span className="vlk-panel-soft inline-flex items-center gap-2 rounded-full px-4 py-2 text-[13px] font-[700]">
            <span className="h-2 w-2 rounded-full bg-green-500" />
            {' متصل'}
          </span>
        </header>

        <div className="mt-6 grid items-start gap-6 md:grid-cols-[260px_1fr]">
          <nav className="vlk-panel rounded-[18px] p-3">
            {SECTIONS.map((section) => (
              <NavButton
                key={section}
                label={section}
                active={section === activeSection}
                onClick={() => setActiveSection(section)}
              />
            ))}
          </nav>

          <section className="rounded-[12px] bg-white p-6 shadow-sm" aria-label={HEADINGS[activeSection]}>
            <h2 className="mb-2 text-[18px] font-[700] text-[#111827]">{HEADINGS[activeSection]}</h2>
            <SectionPanel
              section={activeSection}
              config={config}
              theme={theme}
              onToggleTheme={() => applyTheme(theme === 'dark' ? 'light' : 'dark')}
              switches={switches}
              onFlip={flip}
              deviceId={deviceId}
              copied={copied}
              onCopy={copyDeviceId}
            />
          </section>
        </div>

        <footer className="vlk-panel mt-6 flex items-center justify-between gap-4 rounded-[18px] px-6 py-4">
          <p className="text-[14px]">
            {'مسجل الدخول باسم: '}
            <strong className="font-[700]">{userName || '—'}</strong>
          </p>
          <button
            type="button"
            className="vlk-button-secondary rounded-[12px] px-5 py-2 text-[14px] font-[700] disabled:cursor-not-allowed disabled:opacity-60"
            disabled={signingOut}
            onClick={signOut}
          >
            {signingOut ? 'جارٍ تسجيل الخروج...' : 'تسجيل الخروج'}
          </button>
        </footer>
      </div>
    </main>
  );
}

function NavButton({ label, active, onClick }: { label: string; active: boolean; onClick: () => void }) {
  const look = active
    ? 'border-primary/30 bg-[rgba(200,150,78,0.12)] font-[800] text-primary'
    : 'border-transparent hover:bg-[rgba(200,150,78,0.06)]';
  return (
    <button
      type="button"
      aria-current={active ? 'page' : undefined}
      onClick={onClick}
      className={`relative mb-1 block w-full rounded-[10px] border-[1px] px-4 py-3 text-right text-[14px] transition last:mb-0 ${look}`}
    >
      {active && <span className="absolute right-0 top-1/2 h-5 w-1 -translate-y-1/2 rounded-full bg-primary" />}
      {label}
    </button>
  );
}

interface SectionPanelProps {
  section: Section;
  config: ServiceConfig | undefined;
  theme: Theme;
  onToggleTheme: () => void;
  switches: LocalSwitches;
  onFlip: (key: keyof LocalSwitches) => void;
  deviceId: string;
  copied: boolean;
  onCopy: () => void;
}

function SectionPanel(props: SectionPanelProps) {
  const { config, switches, onFlip } = props;
  switch (props.section) {
    case 'المظهر':
      return (
        <div>
          <SettingRow
            title="الوضع الداكن"
            description="مريح للعينين في الإضاءة المنخفضة."
            control={
              <ToggleSwitch
                checked={props.theme === 'dark'}
                onChange={props.onToggleTheme}
                onLabel="نشط"
                offLabel="إيقاف"
              />
            }
          />
          <SettingRow
            title="تقليل الحركة"
            description="إلغاء الرسوم المتحركة البسيطة في الواجهات."
            control={
              <ToggleSwitch
                checked={switches.reduceMotion}
                onChange={() => onFlip('reduceMotion')}
                onLabel="نشط"
                offLabel="إيقاف"
              />
            }
          />
        </div>
      );
    case 'لقطات الشاشة':
      return (
        <div>
          <SettingRow
            title="التقاط جميع الشاشات"
            description="يعتمد على سياسة الخادم ولا يمكن تغييره هنا."
            // The service decides; a missing field reads as on here.
            control={<ToggleSwitch checked={config?.capture_all_monitors ?? true} onChange={() => undefined} />}
          />
          <SettingRow title="فاصل اللقطات" description={screenshotPolicy(config)} />
        </div>
      );
    case 'المنطقة الزمنية':
      return (
        <div>
          <SettingRow
            title="الوضع"
            description="يتم ضبطه من الخادم"
            control={<ValueText>{config?.timezone_mode || 'UTC'}</ValueText>}
          />
          <SettingRow
            title="بداية الأسبوع"
            description="يحدد سلوك حساب الساعات"
            control={<ValueText>{config?.week_start_day || 'monday'}</ValueText>}
          />
        </div>
      );
    case 'التذكيرات':
      return (
        <div>
          <SettingRow
            title="تذكير بدء التتبع"
            description="تنبيه إذا لم يبدأ التتبع عند فتح التطبيق"
            control={<ToggleSwitch checked={switches.startReminder} onChange={() => onFlip('startReminder')} />}
          />
          <SettingRow
            title="تنبيه توقف التتبع"
            description="إظهار تذكير عند التوقف مدة طويلة"
            control={<ToggleSwitch checked={switches.stopAlert} onChange={() => onFlip('stopAlert')} />}
          />
        </div>
      );
    case 'الرسائل':
      return (
        <div>
          <SettingRow
            title="إشعارات جديدة"
            description="إظهار شارة على زر الرسائل في التذييل"
            control={<ToggleSwitch checked={switches.newMessages} onChange={() => onFlip('newMessages')} />}
          />
        </div>
      );
    case 'الخصوصية':
      return (
        <div className="space-y-4 pt-2 text-[14px] leading-7 text-[#4b5563]">
          <p>{PRIVACY_TEXT}</p>
          <ul className="list-disc space-y-1 pr-5">
            {PRIVACY_POINTS.map((point) => (
              <li key={point}>{point}</li>
            ))}
          </ul>
        </div>
      );
    case 'اختصارات لوحة المفاتيح':
      // Shown for reference only: no such keys are registered.
      return (
        <div>
          <SettingRow title="بدء/إيقاف التتبع" description="Ctrl + Alt + T" />
          <SettingRow title="فتح سجل الساعات" description="Ctrl + Alt + D" />
        </div>
      );
    case 'متقدم':
      return <AdvancedPanel {...props} />;
  }
}

function ValueText({ children }: { children: string }) {
  return <span className="text-[14px] font-[700] text-[#111827]">{children}</span>;
}

function AdvancedPanel({ config, deviceId, copied, onCopy }: SectionPanelProps) {
  const buttonLook = 'vlk-button-secondary shrink-0 rounded-[10px] px-4 py-2 text-[13px] font-[700]';
  return (
    <div>
      <div>
        <SettingRow
          title="معرف الجهاز"
          description={<span dir="ltr">{deviceId}</span>}
          control={
            <button type="button" className={buttonLook} onClick={onCopy}>
              {copied ? 'تم النسخ' : 'نسخ'}
            </button>
          }
        />
        <SettingRow
          title="تصدير السجلات"
          description="تنزيل آخر يوم من سجلات التتبع"
          control={
            <button type="button" className={buttonLook}>
              تصدير
            </button>
          }
        />
      </div>
      <div className="mt-2 border-t border-[#f1f2f5] pt-4">
        <h3 className="text-[13px] font-[700] text-[#111827]">سياسات الخادم</h3>
        <dl className="mt-3 space-y-2 text-[13px]">
          {serverPolicies(config).map((policy) => (
            <div key={policy.title} className="flex items-center justify-between gap-4">
              <dt className="text-[#6b7280]">{policy.title}</dt>
              <dd className="font-[700] text-[#111827]">{policy.value}</dd>
            </div>
          ))}
        </dl>
        <p className="mt-4 text-[12px] text-[#6b7280]">
          يتم التحكم بالسياسات من الخادم ولا يمكن تعديلها من التطبيق المكتبي.
        </p>
        <p className="mt-2 text-[12px] text-[#6b7280]">{`آخر مزامنة ${formatClock(Date.now())} اليوم`}</p>
      </div>
    </div>
  );
}
