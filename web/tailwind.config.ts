import type { Config } from 'tailwindcss';

// Only the palette the screens use; anything else is written as a bracketed colour.
const palette = {
  transparent: 'transparent',
  current: 'currentColor',
  inherit: 'inherit',
  primary: '#c8964e',
  ink: '#151b2c',
  text: '#151b2c',
  'text-muted': '#6c6a63',
  border: '#e3d5bf',
  'surface-muted': '#f4ede2',
  danger: '#bf4a3b',
  success: '#1f8a5a',
  warning: '#c67a1f',
  white: '#ffffff',
  black: '#000000',
  red: { 50: '#fef2f2', 200: '#fecaca', 600: '#dc2626' },
  green: { 500: '#22c55e' },
  gray: { 100: '#f3f4f6' },
  slate: { 100: '#f1f5f9' },
};

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    colors: palette,
    // The reset's border colour stays the usual light grey, whatever the palette holds.
    borderColor: ({ theme }) => ({ ...theme('colors'), DEFAULT: '#e5e7eb' }),
    extend: {
      fontFamily: {
        sans: ['Cairo', '"IBM Plex Sans Arabic"', 'Tajawal', 'system-ui', 'sans-serif'],
      },
      fontSize: {
        small: ['12px', '18px'],
      },
      borderRadius: {
        card: '22px',
        panel: '28px',
      },
    },
  },
  corePlugins: {
    // `tabular-nums` is a plain rule of the style sheet, placed after the component classes.
    fontVariantNumeric: false,
  },
  plugins: [],
} satisfies Config;
