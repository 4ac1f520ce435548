/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The program embeds exactly five files (page, script, style sheet, logo, PNG), so the build must not
// split chunks, inline the image as a data URL or emit source maps.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // Qt WebEngine 6.4 ships Chromium 102.
    target: 'chrome102',
    cssTarget: 'chrome102',
  },
  test: {
    // jsdom, keeping Node's fetch classes (src/test/jsdom-environment.ts).
    environment: './src/test/jsdom-environment.ts',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    testTimeout: 10000,
    setupFiles: ['src/test/setup.ts'],
  },
});
