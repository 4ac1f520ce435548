// The 128 × 128 application image, emitted as its own file under /assets/ (never inlined).
import appImageUrl from '../assets/128x128.png';

export { appImageUrl };
