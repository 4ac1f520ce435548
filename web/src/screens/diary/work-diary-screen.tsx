import { appImageUrl } from '../../lib/app-image';

/** The screen of the route /diary. An empty frame until the screen itself is built. */
export function WorkDiaryScreen() {
  return (
    <main className="vlk-app-bg flex items-center justify-center" data-screen="diary">
      <span className="vlk-logo-chip">
        <img src={appImageUrl} alt="Velkor" className="h-12 w-12" />
      </span>
    </main>
  );
}
