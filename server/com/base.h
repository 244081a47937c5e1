/* The generated headers include this for base.idl; the SDK headers they include first
 * already declare everything base.idl declares, so there is nothing more to say here. */
