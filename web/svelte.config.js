import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The version name ends up in every page and so in the inline-script hashes the
// executable carries; taking it from SOURCE_DATE_EPOCH (seconds) instead of the
// wall clock keeps two builds of the same sources byte-identical.
const epoch = process.env.SOURCE_DATE_EPOCH;
const versionName = epoch && /^\d+$/.test(epoch) ? String(Number(epoch) * 1000) : '0';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		adapter: adapter({
			pages: 'build',
			assets: 'build',
			// The shell answers every unknown path with /index.html, so the root
			// page must load its scripts by absolute paths: the fallback shell
			// (written over the prerendered root page) does exactly that.
			fallback: 'index.html',
			precompress: false,
			strict: true
		}),
		version: { name: versionName }
	}
};

export default config;
