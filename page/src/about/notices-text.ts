export default "USB Velmarine\n";
