// The web pages the program opens in the browser: the desktop page, messages and projects.

import { escapeHtml } from "./http-util.ts";

const PAGES: Record<string, { title: string; text: string }> = {
  "/desktop/app": {
    title: "تطبيق Velkor Tracker لسطح المكتب",
    text: "نزّل تطبيق سطح المكتب واربطه بحسابك لتتبع ساعات العمل على عقودك.",
  },
  "/messages": { title: "الرسائل", text: "لا توجد رسائل جديدة." },
  "/projects": { title: "المشاريع", text: "عقودك النشطة ومشاريعك الجارية." },
  "/": { title: "منصة فيلكور (خدمة تطوير محلية)", text: "خدمة محلية للتطوير والاختبار فقط." },
};

export function pageFor(path: string): string | null {
  const page = PAGES[path];
  if (!page) return null;
  return `<!doctype html>
<html lang="ar" dir="rtl">
<head><meta charset="utf-8"><title>${escapeHtml(page.title)}</title></head>
<body><main><h1>${escapeHtml(page.title)}</h1><p>${escapeHtml(page.text)}</p></main></body>
</html>
`;
}
