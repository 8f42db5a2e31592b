// The pages run only inside the shell's web view and are served from files
// embedded in the executable, so everything is prerendered with no server side.
export const ssr = false;
export const prerender = true;
export const trailingSlash = 'always';
