import { cssProperties } from './overlay';

/**
 * Action that keeps custom properties on an element through the CSSOM, so that a stored
 * colour text can only ever be one property's value.
 */
export function styleProps(node: HTMLElement, properties: Record<string, string>) {
	cssProperties(node, properties);
	return {
		update(next: Record<string, string>) {
			cssProperties(node, next);
		}
	};
}
