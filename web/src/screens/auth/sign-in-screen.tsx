// The sign-in: links this program to the person's account through the default browser, with an
// authorization code and PKCE. The password never passes through the program.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { CLIENT_ID, isDesktopShell, OAUTH_SCOPE, WEB_BASE } from '../../lib/api-client';
import { exchangeCode } from '../../lib/api/exchange-code';
import { appImageUrl } from '../../lib/app-image';
import { beginOAuthFlow, openExternalUrl } from '../../lib/native';
import { sessionStore } from '../../lib/session-store';
import { createPkcePair } from './pkce';

export type SignInStatus = 'idle' | 'opening' | 'awaiting' | 'verifying';

export const statusTexts: Record<SignInStatus, string> = {
  idle: 'افتح المتصفح وربط حسابك من منصة فيلكور.',
  opening: 'جارٍ فتح صفحة تسجيل الدخول الآمنة في المتصفح.',
  awaiting: 'ننتظر إكمال تسجيل الدخول أو اختيار Google / الشبكات الاجتماعية من الموقع.',
  verifying: 'جارٍ تأكيد الرمز وربط الجلسة مع التطبيق.',
};

export const DESKTOP_ONLY_TEXT = 'صفحة الدخول الجديدة تعمل من داخل تطبيق سطح المكتب فقط.';
export const NO_CODE_TEXT = 'لم يصل رمز الدخول من المتصفح. أعد المحاولة من جديد.';
export const STATE_MISMATCH_TEXT = 'تعذر التحقق من جلسة الربط الآمن. حاول مرة أخرى.';
export const UNEXPECTED_TEXT = 'حدث خطأ غير متوقع أثناء تسجيل الدخول.';

/** The service's page for the desktop program. */
export const desktopPageUrl = () => `${WEB_BASE.replace(/\/$/, '')}/desktop/app`;

const filled = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

const introCards = [
  ['Google والشبكات', 'استخدم نفس تدفق الدخول الموجود على الويب بدون شاشة منفصلة داخل التطبيق.'],
  ['PKCE آمن', 'الربط يتم برمز مؤقت ومطابقة تحقق قبل إصدار جلسة المتتبع على الجهاز.'],
  ['جلسة مستمرة', 'يتم تدوير الجلسة تلقائياً في الخلفية بدل طلب تسجيل الدخول مرة أخرى سريعاً.'],
] as const;

const howSteps = [
  '1. يفتح التطبيق صفحة الدخول الرسمية في المتصفح الافتراضي.',
  '2. يمكنك استخدام البريد المعتاد أو Google أو أي مزود متاح في الموقع.',
  '3. بعد الموافقة، تعود الجلسة تلقائياً إلى التطبيق ويبدأ تحميل العقود.',
] as const;

const actionCards = [
  ['مدعوم الآن', 'الدخول المعتاد، Google، وأي مزود اجتماعي مفعّل على المنصة.'],
  ['بدون كلمة مرور داخلية', 'التطبيق لا يحتفظ بنموذج بريد/كلمة مرور منفصل بعد الآن.'],
] as const;

function InfoCard({ title, text }: { title: string; text: string }) {
  return (
    <div className="vlk-panel-soft rounded-[20px] p-4">
      <h3 className="text-[14px] font-[700] text-ink">{title}</h3>
      <p className="mt-1.5 text-small text-text-muted">{text}</p>
    </div>
  );
}

export function SignInScreen() {
  const navigate = useNavigate();
  const [signInStatus, setSignInStatus] = useState<SignInStatus>('idle');
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  // The disabled button already blocks a second attempt; the ref also covers clicks within one render.
  const running = useRef(false);
  // A person who leaves the screen has given the attempt up: what comes back later is dropped.
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  async function signIn() {
    if (running.current) return;
    running.current = true;
    setPending(true);
    try {
      if (!isDesktopShell()) throw new Error(DESKTOP_ONLY_TEXT);
      setErrorMessage(null);
      setSignInStatus('opening');
      const { state, codeVerifier, codeChallenge } = await createPkcePair();
      setSignInStatus('awaiting');
      const result = await beginOAuthFlow({
        webBase: WEB_BASE,
        clientId: CLIENT_ID,
        state,
        codeChallenge,
        scope: OAUTH_SCOPE,
      });
      if (!shown.current) return;
      if (filled(result?.error)) {
        throw new Error(filled(result.error_description) ? result.error_description : result.error);
      }
      if (!filled(result?.code)) throw new Error(NO_CODE_TEXT);
      // The only check of the state in the whole program.
      if (result.state !== state) throw new Error(STATE_MISMATCH_TEXT);
      setSignInStatus('verifying');
      const session = await exchangeCode(result.code, codeVerifier, result.redirect_uri);
      if (!shown.current) return;
      await sessionStore.getState().setSession(session);
      // The status stays "verifying" and the button pending while the window changes screen.
      navigate('/contracts', { replace: true });
    } catch (failure) {
      // A rejected native call arrives as its bare text, never as an error object.
      setSignInStatus('idle');
      setErrorMessage(failure instanceof Error ? failure.message : UNEXPECTED_TEXT);
      running.current = false;
      setPending(false);
    }
  }

  async function openDesktopPage() {
    const url = desktopPageUrl();
    try {
      await openExternalUrl(url);
    } catch {
      window.open(url, '_blank', 'noopener,noreferrer');
    }
  }

  return (
    <main className="vlk-app-bg flex items-center justify-center px-4 py-8 sm:px-8" data-screen="auth">
      <section className="vlk-panel grid w-full max-w-[1120px] overflow-hidden rounded-[30px] lg:grid-cols-[1.08fr_0.92fr]">
        <div className="relative overflow-hidden border-b border-[rgba(163,132,86,0.16)] bg-[radial-gradient(circle_at_top_left,rgba(200,150,78,0.16),transparent_38%),radial-gradient(circle_at_bottom_right,rgba(32,66,125,0.14),transparent_36%)] p-7 sm:p-10 lg:border-b-0 lg:border-l">
          <div className="vlk-dot-grid pointer-events-none absolute inset-0 opacity-25" aria-hidden="true" />
          <div className="relative">
            <span className="vlk-kicker">تسجيل دخول موحد</span>
            <h1 className="mt-5 text-[34px] font-[800] leading-[1.4] text-ink">
              اربط Velkor Tracker بحسابك من المتصفح مع دعم Google وتسجيلات الموقع
            </h1>
            <p className="mt-4 text-[15px] leading-8 text-text-muted">
              التطبيق لم يعد يطلب كلمة المرور داخله. يتم تسجيل الدخول الآن عبر منصة فيلكور نفسها، ثم يعود إليك بجلسة
              آمنة تدعم نفس مزودي الهوية المستخدمين في الموقع.
            </p>
            <div className="mt-7 grid gap-3 md:grid-cols-3">
              {introCards.map(([title, text]) => (
                <InfoCard key={title} title={title} text={text} />
              ))}
            </div>
            <div className="mt-7 flex items-center gap-4">
              <span className="vlk-logo-chip !h-20 !w-20 flex-none !rounded-[24px]">
                <img src={appImageUrl} alt="Velkor" className="h-14 w-14" />
              </span>
              <div className="vlk-panel-soft flex-1 rounded-[20px] p-4">
                <h3 className="text-[14px] font-[700] text-ink">كيف يعمل الربط؟</h3>
                <ul className="mt-2 space-y-1 text-small text-text-muted">
                  {howSteps.map((step) => (
                    <li key={step}>{step}</li>
                  ))}
                </ul>
              </div>
            </div>
          </div>
        </div>

        <div className="flex items-center justify-center bg-white/60 p-7 sm:p-10">
          <div className="w-full max-w-[420px]">
            <span className="vlk-kicker">دخول من المتصفح</span>
            <h2 className="mt-4 text-[30px] font-[800] leading-[1.4] text-ink">ربط التطبيق بحسابك</h2>
            <p className="mt-3 text-[14px] leading-7 text-text-muted">
              اضغط زر المتابعة لفتح الموقع الرسمي وإكمال الدخول بنفس خيارات منصة فيلكور.
            </p>

            <div className="vlk-panel-soft mt-6 flex items-center justify-between gap-4 rounded-[22px] p-4">
              <div>
                <h3 className="text-small font-[700] text-text-muted">حالة الربط</h3>
                <p className="mt-1 text-[14px] leading-6 text-ink" data-testid="sign-in-status">
                  {statusTexts[signInStatus]}
                </p>
              </div>
              <span
                className={`flex h-12 w-12 flex-none items-center justify-center rounded-full text-small font-[800] ${
                  pending ? 'bg-primary/10 text-primary' : 'bg-success/10 text-success'
                }`}
              >
                {pending ? '...' : 'آمن'}
              </span>
            </div>

            <button
              type="button"
              className="vlk-button-primary mt-5 h-[54px] w-full rounded-[18px] text-[15px] font-[700] transition disabled:cursor-not-allowed disabled:opacity-60"
              disabled={pending}
              onClick={() => void signIn()}
            >
              {pending ? 'جارٍ فتح صفحة الدخول...' : 'متابعة عبر المتصفح'}
            </button>
            <button
              type="button"
              className="vlk-button-secondary mt-3 h-[50px] w-full rounded-[18px] text-[14px] font-[600] transition"
              onClick={() => void openDesktopPage()}
            >
              فتح صفحة التطبيق على الموقع
            </button>

            <div className="mt-5 grid gap-3 sm:grid-cols-2">
              {actionCards.map(([title, text]) => (
                <InfoCard key={title} title={title} text={text} />
              ))}
            </div>

            {errorMessage !== null && (
              <div
                role="alert"
                className="mt-4 whitespace-pre-line rounded-[16px] border border-danger/20 bg-danger/10 p-3 text-small text-danger"
              >
                {errorMessage}
              </div>
            )}
          </div>
        </div>
      </section>
    </main>
  );
}
