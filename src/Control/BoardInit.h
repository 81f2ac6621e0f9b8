#pragma once
// First start-up step: GPIO lines and shift register, the I2C buses, then the
// LED thread.
void BoardInit();
